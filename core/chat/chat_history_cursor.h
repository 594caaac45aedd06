#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// A position in a thread's history: where the next older page starts.
struct ChatHistoryCursor {
  // The batch of turns the position lies in.
  std::optional<std::string> batch;
  std::string turn;
  // The role of the line at the position.
  std::string role;
  // The line's sequence number within its turn.
  std::int64_t sequence = 0;

  Json toJson() const;
  static ChatHistoryCursor fromJson(const Json& json);
  friend bool operator==(const ChatHistoryCursor&, const ChatHistoryCursor&) = default;
};

}  // namespace hx
