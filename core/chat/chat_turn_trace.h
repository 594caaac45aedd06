#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_trace_step.h"
#include "core/codec/json_fwd.h"

namespace hx {

struct ChatTraceSegmentEntry;

// The trace of one Codex turn, or of one segment of it (a turn's trace is cut
// where a commentary message completes; the segments are merged when the turn
// ends). Every operation is deterministic and never fails.
struct ChatTurnTrace {
  std::string turnID;
  // Numbers the segments of a turn from 0; a merged trace has 0.
  std::int64_t segmentIndex = 0;
  // Position among the entries of the turn (segments and assistant messages
  // share one counter from 1); a merged trace has 1.
  std::int64_t turnSequence = 0;
  // In the order the steps first appeared.
  std::vector<ChatTraceStep> steps;
  std::optional<std::int64_t> startedAtMs;
  std::optional<std::int64_t> completedAtMs;
  ChatTraceStepStatus turnStatus = ChatTraceStepStatus::completed;
  bool hasFinalAnswer = false;
  // Counts the changes made to the trace.
  std::int64_t revision = 0;

  // turnID, or turnID + "#seg" + segmentIndex for a later segment.
  std::string segmentID() const;
  bool isSettled() const { return turnStatus != ChatTraceStepStatus::running || hasFinalAnswer; }
  bool isLive() const { return !isSettled(); }

  // Replaces the step with the same id (keeping its place, and its start,
  // title, detail and cwd where the new step has none) or appends it.
  void upsertStep(ChatTraceStep step);
  // Appends streamed text to the step it names, creating a running step when
  // there is none. Final and commentary text only mark the final answer.
  void applyStreamDelta(const ChatStreamDeltaPayload& payload);
  // Ends the turn; steps still running take the status (and the end moment
  // when they have none).
  void finish(ChatTraceStepStatus status, std::optional<std::int64_t> completedAtMs);

  // Folds the segments (and commentary messages between them) of a finished
  // turn into one trace; nothing when no entry gives a step.
  static std::optional<ChatTurnTrace> merging(std::string turnID,
                                              const std::vector<ChatTraceSegmentEntry>& entries,
                                              std::optional<std::int64_t> startedAtMs,
                                              std::optional<std::int64_t> completedAtMs,
                                              std::optional<ChatTraceStepStatus> status,
                                              bool hasFinalAnswer);

  Json toJson() const;
  static ChatTurnTrace fromJson(const Json& json);
  friend bool operator==(const ChatTurnTrace&, const ChatTurnTrace&) = default;
};

// An assistant message of a turn written between two trace segments.
struct ChatTraceCommentary {
  std::string id;
  std::string text;
  std::optional<std::int64_t> timestampMs;
  friend bool operator==(const ChatTraceCommentary&, const ChatTraceCommentary&) = default;
};

// One entry of a turn in the order the conversation shows it: a segment's
// trace, a commentary message, or both.
struct ChatTraceSegmentEntry {
  std::optional<ChatTurnTrace> trace;
  std::optional<ChatTraceCommentary> commentary;
};

}  // namespace hx
