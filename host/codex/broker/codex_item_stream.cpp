// The item stream of a running turn: steps gathered into trace segments that
// assistant text cuts apart, assistant messages with their place in the
// turn's timeline, echoes of other clients' user messages, side-chat
// progress, and the merge of a finished turn's segments.

#include "host/codex/broker/codex_item_stream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/chat/codex_item_normalizer.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

using Events = CodexBrokerEvents;

// The item's "id", else its "call_id"; none when neither is a string.
std::optional<std::string> itemIdentifier(const Json& item) {
  for (const char* key : {"id", "call_id"}) {
    const auto it = item.find(key);
    if (it != item.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool isAgentMessage(const Json& item) {
  const auto type = item.find("type");
  if (type == item.end() || !type->is_string()) return false;
  const std::string lower = Unicode::lowercased(type->get<std::string>());
  return lower == "agentmessage" || lower == "agent_message";
}

bool isCommentaryPhase(const Json& item) {
  const auto phase = item.find("phase");
  return phase != item.end() && phase->is_string() && Unicode::lowercased(phase->get<std::string>()) == "commentary";
}

bool isBlank(std::string_view text) { return Unicode::trimWhitespaceAndNewlines(text).empty(); }

void noteTurnItem(CodexThreadState& state, const std::string& turnID, const std::string& itemID) {
  state.turnItemIDs[turnID].insert(itemID);
}

}  // namespace

CodexItemStream::CodexItemStream(EventLoop& loop, CodexThreadRegistry& threads, Link link)
    : loop_(loop),
      threads_(threads),
      link_(std::move(link)),
      deltas_(loop, [this](const DeltaKey& key, std::string text) {
        if (const auto side = threads_.sideChats().find(key.threadID); side != threads_.sideChats().end()) {
          flushSideChatKey(side->second, key, std::move(text));
        } else {
          flushThreadKey(key, std::move(text));
        }
      }) {}

std::int64_t CodexItemStream::nowMs() const {
  return static_cast<std::int64_t>(std::trunc(loop_.wallNow().unixMilliseconds()));
}

std::int64_t CodexItemStream::normalizeTimestampMs(std::optional<std::int64_t> value) const {
  if (!value || *value < 1) return nowMs();
  return *value <= kSecondsLimit ? *value * 1000 : *value;
}

ChatTraceStepStatus CodexItemStream::turnTraceStatus(std::string_view status) {
  const std::string lower = Unicode::lowercased(status);
  if (lower == "failed" || lower == "error") return ChatTraceStepStatus::failed;
  if (lower == "interrupted" || lower == "cancelled" || lower == "canceled") return ChatTraceStepStatus::interrupted;
  return ChatTraceStepStatus::completed;
}

ChatTraceStepStatus CodexItemStream::traceStepStatus(bool isCompleted, std::string_view status) {
  if (!isCompleted) return ChatTraceStepStatus::running;
  if (status == "failed" || status == "blocked" || status == "error") return ChatTraceStepStatus::failed;
  if (status == "stopped" || status == "cancelled" || status == "canceled") return ChatTraceStepStatus::interrupted;
  return ChatTraceStepStatus::completed;
}

void CodexItemStream::handleItemStarted(const std::string& threadID, const std::string& turnID, const Json& item,
                                        std::int64_t startedAtMs) {
  loop_.checkCurrent();
  const std::string itemID = itemIdentifier(item).value_or(Uuid::random().toString());
  const bool isSideChat = threads_.isSideChat(threadID);
  if (isAgentMessage(item)) {
    CodexThreadState& state = threads_.state(threadID);
    noteTurnItem(state, turnID, itemID);
    state.itemTargets[itemID] = isCommentaryPhase(item) ? Target::commentary : Target::finalMessage;
    state.itemMeta[itemID] = CodexItemMeta{.title = std::nullopt, .cwd = std::nullopt, .startedAtMs = startedAtMs};
    std::optional<ChatTurnTrace> closed = state.archiveTrace(turnID, startedAtMs);
    if (!state.itemSequences.contains(itemID)) state.itemSequences[itemID] = state.takeNextSequence(turnID);
    if (closed) emit(Events::TraceUpdated{threadID, std::move(*closed)});
  }

  CodexItemNormalizer::NormalizedItem normalized =
      CodexItemNormalizer::normalize(item, ChatTraceStepStatus::running, startedAtMs, std::nullopt);
  if (auto* message = std::get_if<CodexItemNormalizer::UserMessage>(&normalized.kind)) {
    echoUserMessage(threadID, turnID, *message);
  } else if (auto* step = std::get_if<ChatTraceStep>(&normalized.kind)) {
    if (isSideChat) {
      addSideChatStep(threadID, turnID, std::move(*step), startedAtMs);
      return;
    }
    CodexThreadState& state = threads_.state(threadID);
    noteTurnItem(state, turnID, step->id);
    state.itemMeta[step->id] =
        CodexItemMeta{.title = step->title, .cwd = step->cwd, .startedAtMs = step->startedAtMs.value_or(startedAtMs)};
    ChatTurnTrace& trace = state.currentTrace(turnID, startedAtMs);
    trace.upsertStep(std::move(*step));
    emit(Events::TraceUpdated{threadID, trace});
  }
}

void CodexItemStream::handleItemCompleted(const std::string& threadID, const std::string& turnID, const Json& item,
                                          std::optional<std::int64_t> startedAtMs, std::int64_t completedAtMs) {
  loop_.checkCurrent();
  if (const std::optional<std::string> itemID = itemIdentifier(item); itemID && !itemID->empty()) {
    link_.closeItemApprovals(threadID, *itemID);
  }
  const bool isSideChat = threads_.isSideChat(threadID);
  CodexItemNormalizer::NormalizedItem normalized =
      CodexItemNormalizer::normalize(item, ChatTraceStepStatus::completed, startedAtMs, completedAtMs);

  // The text moves into the event: the normalized item goes with this call.
  const auto finishMessage = [&](const std::string& id, std::string&& text, bool isCommentary) {
    CodexThreadState& state = threads_.state(threadID);
    noteTurnItem(state, turnID, id);
    std::optional<ChatTurnTrace> closed = state.archiveTrace(turnID, completedAtMs);
    const auto known = state.itemSequences.find(id);
    const std::int64_t sequence =
        known != state.itemSequences.end() ? known->second : (state.itemSequences[id] = state.takeNextSequence(turnID));
    if (const auto streamed = state.streamingAssistants.find(turnID); streamed != state.streamingAssistants.end()) {
      std::erase_if(streamed->second, [&](const CodexStreamingAssistantEntry& e) { return e.itemID == id; });
    }
    if (closed) emit(Events::TraceUpdated{threadID, std::move(*closed)});
    // A commentary of only blanks says nothing; a final answer is the
    // turn's answer whatever it holds.
    if (isCommentary ? isBlank(text) : text.empty()) return;
    emit(Events::AssistantFinal{.threadID = threadID,
                                .turnID = turnID,
                                .itemID = id,
                                .text = std::move(text),
                                .turnSequence = sequence,
                                .isCommentary = isCommentary});
  };

  if (auto* commentary = std::get_if<CodexItemNormalizer::CommentaryMessage>(&normalized.kind)) {
    if (!isSideChat) finishMessage(commentary->id, std::move(commentary->text), true);
  } else if (auto* answer = std::get_if<CodexItemNormalizer::FinalAssistantMessage>(&normalized.kind)) {
    if (!isSideChat) {
      finishMessage(answer->id, std::move(answer->text), false);
      return;
    }
    CodexSideChatState& side = threads_.sideChats().at(threadID);
    if (!answer->text.empty()) side.answer = answer->text;
    if (side.trace) side.trace->hasFinalAnswer = true;
    emitSideReply(side);
  } else if (auto* step = std::get_if<ChatTraceStep>(&normalized.kind)) {
    const std::int64_t traceStart = step->startedAtMs.value_or(completedAtMs);
    if (isSideChat) {
      addSideChatStep(threadID, turnID, std::move(*step), traceStart);
      return;
    }
    CodexThreadState& state = threads_.state(threadID);
    noteTurnItem(state, turnID, step->id);
    ChatTurnTrace& trace = state.currentTrace(turnID, traceStart);
    trace.upsertStep(std::move(*step));
    emit(Events::TraceUpdated{threadID, trace});
  } else if (auto* message = std::get_if<CodexItemNormalizer::UserMessage>(&normalized.kind)) {
    echoUserMessage(threadID, turnID, *message);
  }
}

void CodexItemStream::echoUserMessage(const std::string& threadID, const std::string& turnID,
                                      const CodexItemNormalizer::UserMessage& message) {
  if (threads_.isSideChat(threadID)) return;
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(message.text);
  if (trimmed.empty() && message.imageNames.empty()) return;
  CodexThreadState& state = threads_.state(threadID);
  // Ours: the device that sent it shows it already.
  if (message.clientID && state.submittedClientIDs.contains(*message.clientID)) return;
  std::string key;
  if (message.clientID) {
    key = message.clientID->toString();
  } else {
    std::string images;
    for (const std::string& name : message.imageNames) images += (images.empty() ? "" : ",") + name;
    key.append(turnID).append(":").append(trimmed).append(":").append(images);
  }
  if (!state.emittedUserMessageKeys.insert(key).second) return;
  state.turnUserMessageKeys[turnID].push_back(key);
  emit(Events::UserMessage{.threadID = threadID,
                           .turnID = turnID,
                           .clientMessageID = message.clientID,
                           .text = message.text,
                           .imageNames = message.imageNames});
}

void CodexItemStream::addSideChatStep(const std::string& threadID, const std::string& turnID, ChatTraceStep step,
                                      std::int64_t startedAtMs) {
  CodexSideChatState& side = threads_.sideChats().at(threadID);
  sideTrace(side, turnID, startedAtMs).upsertStep(std::move(step));
  emitSideReply(side);
}

ChatTurnTrace& CodexItemStream::sideTrace(CodexSideChatState& side, const std::string& turnID,
                                          std::int64_t startedAtMs) {
  if (!side.trace) {
    side.trace = ChatTurnTrace{.turnID = turnID,
                               .segmentIndex = 0,
                               .turnSequence = 0,
                               .steps = {},
                               .startedAtMs = startedAtMs,
                               .completedAtMs = std::nullopt,
                               .turnStatus = ChatTraceStepStatus::running,
                               .hasFinalAnswer = false,
                               .revision = 0};
  }
  return *side.trace;
}

void CodexItemStream::emitSideReply(const CodexSideChatState& side) {
  emit(Events::SideReply{.parentThreadID = side.parentThreadID,
                         .reply = ChatSideChatReply{.parentThreadID = side.parentThreadID,
                                                    .sideThreadID = side.sideThreadID,
                                                    .question = side.question,
                                                    .answer = side.answer,
                                                    .trace = side.trace,
                                                    .isStreaming = side.isStreaming,
                                                    .error = std::nullopt}});
}

}  // namespace hx
