#include "core/chat/chat_turn_trace.h"

#include <algorithm>
#include <map>

#include "core/chat/chat_text.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

using Target = ChatStreamDeltaPayload::Target;

constexpr std::size_t kCommentaryTitleCharacters = 72;

ChatTraceStepKind kindOf(Target target) {
  switch (target) {
    case Target::plan:
      return ChatTraceStepKind::plan;
    case Target::commandOutput:
      return ChatTraceStepKind::commandExecution;
    case Target::filePatch:
      return ChatTraceStepKind::fileChange;
    default:
      return ChatTraceStepKind::reasoning;
  }
}

// Keeps what the old copy of a step knew where the new copy knows nothing.
void inheritUnknown(ChatTraceStep& step, const ChatTraceStep& old) {
  if (!step.startedAtMs) step.startedAtMs = old.startedAtMs;
  if (step.title.empty()) step.title = old.title;
  if (step.detail.empty()) step.detail = old.detail;
  if (!step.cwd) step.cwd = old.cwd;
}

std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::int64_t b) {
  return a ? std::min(*a, b) : b;
}

std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::int64_t b) {
  return a ? std::max(*a, b) : b;
}

bool isPositive(const std::optional<std::int64_t>& v) { return v && *v > 0; }

ChatTraceStep commentaryStep(const ChatTraceCommentary& commentary, std::string_view text) {
  return ChatTraceStep::make(
      commentary.id, ChatTraceStepKind::commentary, ChatTraceStepStatus::completed,
      chat_text::headingFrom(text, kCommentaryTitleCharacters, "Update"), text, std::nullopt,
      std::nullopt, std::nullopt, commentary.timestampMs, commentary.timestampMs);
}

}  // namespace

std::string ChatTurnTrace::segmentID() const {
  if (segmentIndex == 0) return turnID;
  return turnID + "#seg" + std::to_string(segmentIndex);
}

void ChatTurnTrace::upsertStep(ChatTraceStep step) {
  if (!startedAtMs && step.startedAtMs) startedAtMs = step.startedAtMs;
  const auto existing =
      std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == step.id; });
  if (existing != steps.end()) {
    inheritUnknown(step, *existing);
    *existing = std::move(step);
  } else {
    steps.push_back(std::move(step));
  }
  ++revision;
}

void ChatTurnTrace::applyStreamDelta(const ChatStreamDeltaPayload& payload) {
  if (!startedAtMs && payload.startedAtMs) startedAtMs = payload.startedAtMs;
  if (payload.target == Target::finalMessage || payload.target == Target::commentary) {
    if (!payload.delta.empty()) {
      hasFinalAnswer = true;
      ++revision;
    }
    return;
  }
  const auto existing = std::find_if(steps.begin(), steps.end(),
                                     [&](const auto& s) { return s.id == payload.itemID; });
  if (existing != steps.end()) {
    if (payload.title && !payload.title->empty() && existing->title.empty()) {
      existing->title = *payload.title;
    }
    if (payload.cwd && !existing->cwd) existing->cwd = payload.cwd;
    // Grown in place, and cut only once it passes the limit.
    existing->detail += payload.delta;
    if (existing->detail.size() > ChatTraceStep::detailByteLimit) {
      existing->detail = truncatedTraceOutput(existing->detail, ChatTraceStep::detailByteLimit);
    }
  } else {
    steps.push_back(ChatTraceStep::make(payload.itemID, kindOf(payload.target),
                                        ChatTraceStepStatus::running, payload.title.value_or(""),
                                        payload.delta, payload.cwd, std::nullopt, std::nullopt,
                                        payload.startedAtMs, std::nullopt));
  }
  ++revision;
}

void ChatTurnTrace::finish(ChatTraceStepStatus status, std::optional<std::int64_t> completedAt) {
  turnStatus = status;
  if (completedAt) completedAtMs = completedAt;
  for (ChatTraceStep& step : steps) {
    if (step.status != ChatTraceStepStatus::running) continue;
    step.status = status;
    if (!step.completedAtMs) step.completedAtMs = completedAt;
  }
  ++revision;
}

std::optional<ChatTurnTrace> ChatTurnTrace::merging(
    std::string turnID, const std::vector<ChatTraceSegmentEntry>& entries,
    std::optional<std::int64_t> startedAt, std::optional<std::int64_t> completedAt,
    std::optional<ChatTraceStepStatus> status, bool hasFinalAnswer) {
  std::optional<std::int64_t> start = startedAt;
  std::optional<std::int64_t> end = completedAt;
  bool sawFailed = false;
  bool sawInterrupted = false;
  std::vector<ChatTraceStep> merged;
  std::map<std::string, std::size_t, std::less<>> positions;

  const auto add = [&](ChatTraceStep step) {
    if (isPositive(step.startedAtMs)) start = earlier(start, *step.startedAtMs);
    if (isPositive(step.completedAtMs)) end = later(end, *step.completedAtMs);
    if (const auto at = positions.find(step.id); at != positions.end()) {
      ChatTraceStep& old = merged[at->second];
      inheritUnknown(step, old);
      if (!step.completedAtMs) step.completedAtMs = old.completedAtMs;
      old = std::move(step);
    } else {
      positions.emplace(step.id, merged.size());
      merged.push_back(std::move(step));
    }
  };

  for (const ChatTraceSegmentEntry& entry : entries) {
    if (entry.trace) {
      const ChatTurnTrace& segment = *entry.trace;
      if (isPositive(segment.startedAtMs)) start = earlier(start, *segment.startedAtMs);
      if (isPositive(segment.completedAtMs)) end = later(end, *segment.completedAtMs);
      sawFailed = sawFailed || segment.turnStatus == ChatTraceStepStatus::failed;
      sawInterrupted = sawInterrupted || segment.turnStatus == ChatTraceStepStatus::interrupted;
      for (const ChatTraceStep& step : segment.steps) add(step);
    }
    if (entry.commentary) {
      const std::string_view text = Unicode::trimWhitespaceAndNewlines(entry.commentary->text);
      if (!text.empty()) add(commentaryStep(*entry.commentary, text));
    }
  }

  const ChatTraceStepStatus computed = sawFailed        ? ChatTraceStepStatus::failed
                                       : sawInterrupted ? ChatTraceStepStatus::interrupted
                                                        : ChatTraceStepStatus::completed;
  const ChatTraceStepStatus finalStatus = status.value_or(computed);
  if (merged.empty()) return std::nullopt;
  for (ChatTraceStep& step : merged) {
    if (step.status != ChatTraceStepStatus::running) continue;
    step.status = finalStatus;
    if (!step.completedAtMs) step.completedAtMs = end;
  }
  const auto count = static_cast<std::int64_t>(merged.size());
  return ChatTurnTrace{
      .turnID = std::move(turnID),
      .segmentIndex = 0,
      .turnSequence = 1,
      .steps = std::move(merged),
      .startedAtMs = start,
      .completedAtMs = end,
      .turnStatus = finalStatus,
      .hasFinalAnswer = hasFinalAnswer,
      .revision = count,
  };
}

Json ChatTurnTrace::toJson() const {
  return JsonObjectWriter()
      .put("turnID", turnID)
      .put("segmentIndex", segmentIndex)
      .put("turnSequence", turnSequence)
      .put("steps", steps)
      .put("startedAtMs", startedAtMs)
      .put("completedAtMs", completedAtMs)
      .put("turnStatus", turnStatus)
      .put("hasFinalAnswer", hasFinalAnswer)
      .put("revision", revision)
      .take();
}

ChatTurnTrace ChatTurnTrace::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatTurnTrace");
  return ChatTurnTrace{
      .turnID = r.required<std::string>("turnID"),
      .segmentIndex = r.optional<std::int64_t>("segmentIndex").value_or(0),
      .turnSequence = r.optional<std::int64_t>("turnSequence").value_or(0),
      .steps =
          r.optional<std::vector<ChatTraceStep>>("steps").value_or(std::vector<ChatTraceStep>{}),
      .startedAtMs = r.optional<std::int64_t>("startedAtMs"),
      .completedAtMs = r.optional<std::int64_t>("completedAtMs"),
      .turnStatus =
          r.optional<ChatTraceStepStatus>("turnStatus").value_or(ChatTraceStepStatus::completed),
      .hasFinalAnswer = r.optional<bool>("hasFinalAnswer").value_or(false),
      .revision = r.optional<std::int64_t>("revision").value_or(0),
  };
}

}  // namespace hx
