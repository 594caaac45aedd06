// What a flushed stream delta does to a thread or a side chat.

#include <algorithm>

#include "host/codex/broker/host_codex_broker.h"

namespace hx {
namespace {

// Counters never wrap: one that reached the top stays there.
std::int64_t plusOne(std::int64_t value) {
  std::int64_t next = 0;
  return __builtin_add_overflow(value, 1, &next) ? value : next;
}

bool isAssistantText(ChatStreamDeltaPayload::Target target) {
  return target == ChatStreamDeltaPayload::Target::finalMessage || target == ChatStreamDeltaPayload::Target::commentary;
}

}  // namespace

void HostCodexBroker::bufferDelta(const std::string& threadID, const std::string& turnID, const std::string& itemID,
                                  Target target, std::string_view delta) {
  deltas_.add(threadID, turnID, itemID, target, delta);
}

void HostCodexBroker::flushDeltas(const std::optional<std::string>& threadID) { deltas_.flush(threadID); }

void HostCodexBroker::flushSideChatKey(SideChatState& side, const DeltaKey& key, std::string text) {
  if (key.target == Target::finalMessage) {
    side.answer += text;
    if (side.trace) side.trace->hasFinalAnswer = true;
  } else {
    if (!side.trace) {
      side.trace = ChatTurnTrace{.turnID = key.turnID,
                                 .segmentIndex = 0,
                                 .turnSequence = 0,
                                 .steps = {},
                                 .startedAtMs = nowMs(),
                                 .completedAtMs = std::nullopt,
                                 .turnStatus = ChatTraceStepStatus::running,
                                 .hasFinalAnswer = false,
                                 .revision = 0};
    }
    const ChatStreamDeltaPayload payload{.turnID = key.turnID,
                                         .itemID = key.itemID,
                                         .seq = plusOne(side.trace->revision),
                                         .target = key.target,
                                         .delta = std::move(text)};
    side.trace->applyStreamDelta(payload);
  }
  if (!onEvent) return;
  emit(SideReply{.parentThreadID = side.parentThreadID,
                 .reply = ChatSideChatReply{.parentThreadID = side.parentThreadID,
                                            .sideThreadID = side.sideThreadID,
                                            .question = side.question,
                                            .answer = side.answer,
                                            .trace = side.trace,
                                            .isStreaming = side.isStreaming,
                                            .error = std::nullopt}});
}

void HostCodexBroker::flushThreadKey(const DeltaKey& key, std::string text) {
  ThreadState& state = threadState(key.threadID);
  std::int64_t& lastSeq = state.turnDeltaSeq[key.turnID];
  lastSeq = plusOne(lastSeq);

  ChatStreamDeltaPayload payload{.turnID = key.turnID, .itemID = key.itemID, .seq = lastSeq, .target = key.target};
  const auto meta = state.itemMeta.find(key.itemID);
  if (meta != state.itemMeta.end()) {
    payload.title = meta->second.title;
    payload.cwd = meta->second.cwd;
    payload.startedAtMs = meta->second.startedAtMs;
  }
  if (!payload.startedAtMs) payload.startedAtMs = nowMs();

  if (isAssistantText(key.target)) {
    // Assistant text closes the open segment, so later steps form the next.
    std::optional<ChatTurnTrace> archived = archiveTrace(key.turnID, state, *payload.startedAtMs);
    const auto known = state.itemSequences.find(key.itemID);
    const std::int64_t sequence =
        known != state.itemSequences.end() ? known->second
                                           : (state.itemSequences[key.itemID] = takeNextSequence(state, key.turnID));
    payload.turnSequence = sequence;
    std::vector<StreamingAssistantEntry>& streamed = state.streamingAssistants[key.turnID];
    const auto entry = std::find_if(streamed.begin(), streamed.end(),
                                    [&](const StreamingAssistantEntry& e) { return e.itemID == key.itemID; });
    if (entry != streamed.end()) {
      entry->text += text;
    } else {
      streamed.push_back(StreamingAssistantEntry{.itemID = key.itemID,
                                                 .text = text,
                                                 .turnSequence = sequence,
                                                 .isCommentary = key.target == Target::commentary});
    }
    if (!onEvent) return;
    payload.delta = std::move(text);
    if (archived) emit(TraceUpdated{.threadID = key.threadID, .trace = std::move(*archived)});
    emit(StreamDelta{.threadID = key.threadID, .payload = std::move(payload)});
    return;
  }

  payload.delta = std::move(text);
  ChatTurnTrace& trace = currentTrace(state, key.turnID, payload.startedAtMs);
  trace.applyStreamDelta(payload);
  payload.segmentIndex = trace.segmentIndex;
  payload.turnSequence = trace.turnSequence;
  emit(StreamDelta{.threadID = key.threadID, .payload = std::move(payload)});
}

}  // namespace hx
