#include "host/codex/broker/codex_thread_state.h"

#include <algorithm>

namespace hx {
namespace {

// Counters never wrap: one that reached the top stays there.
std::int64_t saturatedPlusOne(std::int64_t value) {
  std::int64_t next = 0;
  return __builtin_add_overflow(value, 1, &next) ? value : next;
}

}  // namespace

CodexThreadState::CodexThreadState(const std::string& threadID, std::optional<std::string> givenCwd)
    : cwd(std::move(givenCwd)) {
  settings.threadID = threadID;
  settings.cwd = cwd;
  settings.isWorktree = false;
  settings.ownerKind = ownerKind;
}

void CodexThreadState::rememberSubmittedClientID(const Uuid& clientMessageID) {
  if (!submittedClientIDs.insert(clientMessageID).second) return;
  submittedClientOrder.push_back(clientMessageID);
  while (submittedClientOrder.size() > kSubmittedClientIDLimit) {
    submittedClientIDs.erase(submittedClientOrder.front());
    submittedClientOrder.pop_front();
  }
}

std::int64_t CodexThreadState::takeNextSequence(const std::string& turnID) {
  auto [it, made] = turnNextSequence.try_emplace(turnID, 1);
  const std::int64_t sequence = it->second;
  it->second = saturatedPlusOne(sequence);
  return sequence;
}

ChatTurnTrace& CodexThreadState::currentTrace(const std::string& turnID, std::optional<std::int64_t> startedAtMs) {
  if (const auto it = traces.find(turnID); it != traces.end()) return it->second;
  const auto segment = turnSegmentIndex.find(turnID);
  ChatTurnTrace trace{.turnID = turnID,
                      .segmentIndex = segment != turnSegmentIndex.end() ? segment->second : 0,
                      .turnSequence = takeNextSequence(turnID),
                      .steps = {},
                      .startedAtMs = startedAtMs,
                      .completedAtMs = std::nullopt,
                      .turnStatus = ChatTraceStepStatus::running,
                      .hasFinalAnswer = false,
                      .revision = 0};
  return traces.emplace(turnID, std::move(trace)).first->second;
}

std::optional<ChatTurnTrace> CodexThreadState::archiveTrace(const std::string& turnID, std::int64_t completedAtMs) {
  auto open = traces.extract(turnID);
  if (open.empty() || open.mapped().steps.empty()) return std::nullopt;
  ChatTurnTrace& trace = open.mapped();
  trace.hasFinalAnswer = true;
  trace.finish(ChatTraceStepStatus::completed, completedAtMs);
  turnSegmentIndex[turnID] = saturatedPlusOne(trace.segmentIndex);
  archivedTraces[turnID].push_back(trace);
  return std::move(trace);
}

std::optional<ChatTurnTrace> CodexThreadState::finalizeTurnTraces(const std::string& turnID,
                                                                  ChatTraceStepStatus status,
                                                                  std::int64_t completedAtMs) {
  std::vector<ChatTraceSegmentEntry> segments;
  if (auto archived = archivedTraces.extract(turnID); !archived.empty()) {
    for (ChatTurnTrace& trace : archived.mapped()) segments.push_back(ChatTraceSegmentEntry{std::move(trace), {}});
  }
  if (auto open = traces.extract(turnID); !open.empty()) {
    segments.push_back(ChatTraceSegmentEntry{std::move(open.mapped()), {}});
  }
  std::optional<std::int64_t> startedAtMs;
  if (auto started = turnStartedAtMs.extract(turnID); !started.empty()) startedAtMs = started.mapped();
  const bool hasFinalAnswer = std::any_of(segments.begin(), segments.end(), [](const ChatTraceSegmentEntry& e) {
    return e.trace && e.trace->hasFinalAnswer;
  });

  // The turn is over: what was kept per item and echo of it goes too.
  if (auto items = turnItemIDs.extract(turnID); !items.empty()) {
    for (const std::string& id : items.mapped()) {
      itemTargets.erase(id);
      itemMeta.erase(id);
      itemSequences.erase(id);
    }
  }
  if (auto keys = turnUserMessageKeys.extract(turnID); !keys.empty()) {
    for (const std::string& key : keys.mapped()) emittedUserMessageKeys.erase(key);
  }
  turnSegmentIndex.erase(turnID);
  turnNextSequence.erase(turnID);
  turnDeltaSeq.erase(turnID);
  // Codex sends a turn's last diff before its end; the patch itself was
  // stored, so the per-file diffs need not stay.
  filePatches.erase(turnID);
  patchRevisions.erase(turnID);

  return ChatTurnTrace::merging(turnID, segments, startedAtMs, completedAtMs, status,
                                hasFinalAnswer);
}

}  // namespace hx
