#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"

namespace hx {

// A piece of text that streamed into one item of a running turn.
struct ChatStreamDeltaPayload {
  // What the text streams into.
  enum class Target {
    finalMessage,
    commentary,
    reasoningSummary,
    reasoningText,
    plan,
    commandOutput,
    filePatch,
  };

  std::string turnID;
  std::string itemID;
  // Numbers the deltas of one turn 1, 2, 3, … in the order the host sends them.
  std::int64_t seq = 0;
  Target target = Target::finalMessage;
  std::string delta;
  // What the host knows of the item when it first sees it.
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> startedAtMs;
  // The trace segment the delta belongs to.
  std::optional<std::int64_t> segmentIndex;
  std::optional<std::int64_t> turnSequence;

  Json toJson() const;
  static ChatStreamDeltaPayload fromJson(const Json& json);
  friend bool operator==(const ChatStreamDeltaPayload&, const ChatStreamDeltaPayload&) = default;
};

template <>
struct RawValues<ChatStreamDeltaPayload::Target> {
  using T = ChatStreamDeltaPayload::Target;
  static constexpr std::array table{
      std::pair{T::finalMessage, std::string_view("finalMessage")},
      std::pair{T::commentary, std::string_view("commentary")},
      std::pair{T::reasoningSummary, std::string_view("reasoningSummary")},
      std::pair{T::reasoningText, std::string_view("reasoningText")},
      std::pair{T::plan, std::string_view("plan")},
      std::pair{T::commandOutput, std::string_view("commandOutput")},
      std::pair{T::filePatch, std::string_view("filePatch")},
  };
};

}  // namespace hx
