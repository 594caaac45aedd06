// What a flushed stream delta does to a thread or a side chat.

#include <algorithm>

#include "host/codex/broker/codex_item_stream.h"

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

void CodexItemStream::flushSideChatKey(CodexSideChatState& side, const DeltaKey& key, std::string text) {
  if (key.target == Target::finalMessage) {
    side.answer += text;
    if (side.trace) side.trace->hasFinalAnswer = true;
  } else {
    ChatTurnTrace& trace = sideTrace(side, key.turnID, nowMs());
    const ChatStreamDeltaPayload payload{.turnID = key.turnID,
                                         .itemID = key.itemID,
                                         .seq = plusOne(trace.revision),
                                         .target = key.target,
                                         .delta = std::move(text)};
    trace.applyStreamDelta(payload);
  }
  emitSideReply(side);
}

void CodexItemStream::flushThreadKey(const DeltaKey& key, std::string text) {
  CodexThreadState& state = threads_.state(key.threadID);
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
    std::optional<ChatTurnTrace> archived = state.archiveTrace(key.turnID, *payload.startedAtMs);
    const auto known = state.itemSequences.find(key.itemID);
    const std::int64_t sequence = known != state.itemSequences.end()
                                      ? known->second
                                      : (state.itemSequences[key.itemID] = state.takeNextSequence(key.turnID));
    payload.turnSequence = sequence;
    std::vector<CodexStreamingAssistantEntry>& streamed = state.streamingAssistants[key.turnID];
    const auto entry = std::find_if(streamed.begin(), streamed.end(),
                                    [&](const CodexStreamingAssistantEntry& e) { return e.itemID == key.itemID; });
    if (entry != streamed.end()) {
      entry->text += text;
    } else {
      streamed.push_back(CodexStreamingAssistantEntry{.itemID = key.itemID,
                                                      .text = text,
                                                      .turnSequence = sequence,
                                                      .isCommentary = key.target == Target::commentary});
    }
    payload.delta = std::move(text);
    if (archived) emit(CodexBrokerEvents::TraceUpdated{.threadID = key.threadID, .trace = std::move(*archived)});
    emit(CodexBrokerEvents::StreamDelta{.threadID = key.threadID, .payload = std::move(payload)});
    return;
  }

  payload.delta = std::move(text);
  ChatTurnTrace& trace = state.currentTrace(key.turnID, payload.startedAtMs);
  trace.applyStreamDelta(payload);
  payload.segmentIndex = trace.segmentIndex;
  payload.turnSequence = trace.turnSequence;
  emit(CodexBrokerEvents::StreamDelta{.threadID = key.threadID, .payload = std::move(payload)});
}

}  // namespace hx
