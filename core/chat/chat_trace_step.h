#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"

namespace hx {

// What one step of a turn trace records.
enum class ChatTraceStepKind {
  reasoning,
  commentary,
  plan,
  commandExecution,
  fileChange,
  mcpToolCall,
  dynamicToolCall,
  webSearch,
  collabAgent,
  review,
  compaction,
};

template <>
struct RawValues<ChatTraceStepKind> {
  using K = ChatTraceStepKind;
  static constexpr std::array table{
      std::pair{K::reasoning, std::string_view("reasoning")},
      std::pair{K::commentary, std::string_view("commentary")},
      std::pair{K::plan, std::string_view("plan")},
      std::pair{K::commandExecution, std::string_view("commandExecution")},
      std::pair{K::fileChange, std::string_view("fileChange")},
      std::pair{K::mcpToolCall, std::string_view("mcpToolCall")},
      std::pair{K::dynamicToolCall, std::string_view("dynamicToolCall")},
      std::pair{K::webSearch, std::string_view("webSearch")},
      std::pair{K::collabAgent, std::string_view("collabAgent")},
      std::pair{K::review, std::string_view("review")},
      std::pair{K::compaction, std::string_view("compaction")},
  };
};

// The status of a step, and of a whole trace.
enum class ChatTraceStepStatus { running, completed, failed, interrupted };

template <>
struct RawValues<ChatTraceStepStatus> {
  using S = ChatTraceStepStatus;
  static constexpr std::array table{
      std::pair{S::running, std::string_view("running")},
      std::pair{S::completed, std::string_view("completed")},
      std::pair{S::failed, std::string_view("failed")},
      std::pair{S::interrupted, std::string_view("interrupted")},
  };
};

// The marker put in front of the kept end of a cut text.
inline constexpr std::string_view kEarlierOutputOmitted = "\u2026 (earlier output omitted)";

// The text when it fits `limit` bytes of UTF-8; otherwise its last `limit`
// bytes behind the marker. A text that starts with "$ " keeps its first line
// (the command) above the marker when that line leaves room. A cut inside a
// character leaves U+FFFD in its place. The result may exceed the limit by the
// marker's length.
std::string truncatedTraceOutput(std::string_view text, std::size_t limit);

// `completed` less `started`, in milliseconds. The stamps come from the
// computer: a difference past the range of int64 reads as its nearest end.
inline std::int64_t stampSpanMs(std::int64_t started, std::int64_t completed) {
  std::int64_t span = 0;
  if (!__builtin_sub_overflow(completed, started, &span)) return span;
  return completed > started ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
}

// One step of a turn trace. Two steps with the same id are the same step in
// different states.
struct ChatTraceStep {
  // The largest detail, in bytes of UTF-8, that a step built in code keeps.
  static constexpr std::size_t detailByteLimit = 24576;

  std::string id;
  ChatTraceStepKind kind = ChatTraceStepKind::reasoning;
  ChatTraceStepStatus status = ChatTraceStepStatus::running;
  std::string title;
  std::string detail;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> exitCode;
  std::optional<std::int64_t> durationMs;
  std::optional<std::int64_t> startedAtMs;
  std::optional<std::int64_t> completedAtMs;

  // A step built in code: its detail is cut to detailByteLimit. (A step read
  // from JSON keeps its detail as it came.)
  static ChatTraceStep make(std::string id, ChatTraceStepKind kind, ChatTraceStepStatus status,
                            std::string title, std::string_view detail,
                            std::optional<std::string> cwd = std::nullopt,
                            std::optional<std::int64_t> exitCode = std::nullopt,
                            std::optional<std::int64_t> durationMs = std::nullopt,
                            std::optional<std::int64_t> startedAtMs = std::nullopt,
                            std::optional<std::int64_t> completedAtMs = std::nullopt);

  Json toJson() const;
  static ChatTraceStep fromJson(const Json& json);
  friend bool operator==(const ChatTraceStep&, const ChatTraceStep&) = default;
};

}  // namespace hx
