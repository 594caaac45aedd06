#pragma once

// Lines of a conversation for the conversation's tests, dated from a manual
// loop's wall clock, which starts at 13:20:00 UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/chat/chat_line.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx::test {

inline constexpr const char* kDiff =
    "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-old\n+new\n";

inline ChatLine hostLine(std::string role, std::string text, double after = 0,
                         std::optional<std::string> turn = std::nullopt) {
  return {.id = Uuid::random(),
          .role = std::move(role),
          .text = std::move(text),
          .date = WallTime::fromReferenceSeconds(ManualEventLoop::kWallStart.referenceSeconds() +
                                                 after),
          .origin = MessageOrigin::host,
          .codexTurnID = std::move(turn)};
}

inline ChatTurnTrace traceOf(std::int64_t segment, ChatTraceStepStatus status) {
  ChatTraceStep step;
  step.id = "step-" + std::to_string(segment);
  step.kind = ChatTraceStepKind::commandExecution;
  step.status = ChatTraceStepStatus::completed;
  step.title = "touch approved.txt";
  return {.turnID = "T",
          .segmentIndex = segment,
          .turnSequence = segment + 1,
          .steps = {step},
          .turnStatus = status};
}

inline ChatLine traceLine(std::int64_t segment, ChatTraceStepStatus status, double after) {
  ChatLine line = hostLine("trace", "Ran a command", after, "T");
  line.turnTrace = traceOf(segment, status);
  return line;
}

}  // namespace hx::test
