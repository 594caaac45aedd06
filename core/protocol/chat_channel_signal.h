#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// Signalling of the chat data channel's peer connection: "offer", "answer",
// "candidate" or "close" for one connection.
struct ChatChannelSignal {
  Uuid connectionID;
  std::string kind;
  std::optional<std::string> sdp;
  std::optional<std::string> candidateSDP;
  std::optional<std::string> candidateMid;
  std::optional<std::int32_t> candidateIndex;

  Json toJson() const;
  static ChatChannelSignal fromJson(const Json& json);
  friend bool operator==(const ChatChannelSignal&, const ChatChannelSignal&) = default;
};

}  // namespace hx
