// The item stream of a running turn: steps gathered into trace segments that
// assistant text cuts apart, assistant messages with their place in the
// turn's timeline, echoes of other clients' user messages, side-chat
// progress, and the merge of a finished turn's segments.

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/chat/codex_item_normalizer.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker.h"

namespace hx {
namespace {

using ItemRef = std::weak_ptr<HostCodexBroker>;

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

void noteTurnItem(HostCodexBroker::ThreadState& state, const std::string& turnID, const std::string& itemID) {
  state.turnItemIDs[turnID].insert(itemID);
}

}  // namespace

std::int64_t HostCodexBroker::normalizeTimestampMs(std::optional<std::int64_t> value) const {
  if (!value || *value < 1) return nowMs();
  return *value <= kSecondsLimit ? *value * 1000 : *value;
}

ChatTraceStepStatus HostCodexBroker::turnTraceStatus(std::string_view status) {
  const std::string lower = Unicode::lowercased(status);
  if (lower == "failed" || lower == "error") return ChatTraceStepStatus::failed;
  if (lower == "interrupted" || lower == "cancelled" || lower == "canceled") return ChatTraceStepStatus::interrupted;
  return ChatTraceStepStatus::completed;
}

ChatTraceStepStatus HostCodexBroker::traceStepStatus(bool isCompleted, std::string_view status) {
  if (!isCompleted) return ChatTraceStepStatus::running;
  if (status == "failed" || status == "blocked" || status == "error") return ChatTraceStepStatus::failed;
  if (status == "stopped" || status == "cancelled" || status == "canceled") return ChatTraceStepStatus::interrupted;
  return ChatTraceStepStatus::completed;
}

void HostCodexBroker::rememberSubmittedClientID(ThreadState& state, const Uuid& clientMessageID) {
  if (!state.submittedClientIDs.insert(clientMessageID).second) return;
  state.submittedClientOrder.push_back(clientMessageID);
  while (state.submittedClientOrder.size() > kSubmittedClientIDLimit) {
    state.submittedClientIDs.erase(state.submittedClientOrder.front());
    state.submittedClientOrder.pop_front();
  }
}

void HostCodexBroker::handleItemStarted(const std::string& threadID, const std::string& turnID, const Json& item,
                                        std::int64_t startedAtMs) {
  loop_.checkCurrent();
  const std::string itemID = itemIdentifier(item).value_or(Uuid::random().toString());
  const bool isSideChat = threads_.isSideChat(threadID);
  if (isAgentMessage(item)) {
    ThreadState& state = threadState(threadID);
    noteTurnItem(state, turnID, itemID);
    state.itemTargets[itemID] = isCommentaryPhase(item) ? Target::commentary : Target::finalMessage;
    state.itemMeta[itemID] = ItemMeta{.title = std::nullopt, .cwd = std::nullopt, .startedAtMs = startedAtMs};
    std::optional<ChatTurnTrace> closed = archiveTrace(turnID, state, startedAtMs);
    if (!state.itemSequences.contains(itemID)) state.itemSequences[itemID] = takeNextSequence(state, turnID);
    if (closed) emit(TraceUpdated{threadID, std::move(*closed)});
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
    ThreadState& state = threadState(threadID);
    noteTurnItem(state, turnID, step->id);
    state.itemMeta[step->id] =
        ItemMeta{.title = step->title, .cwd = step->cwd, .startedAtMs = step->startedAtMs.value_or(startedAtMs)};
    ChatTurnTrace& trace = currentTrace(state, turnID, startedAtMs);
    trace.upsertStep(std::move(*step));
    emit(TraceUpdated{threadID, trace});
  }
}

void HostCodexBroker::handleItemCompleted(const std::string& threadID, const std::string& turnID, const Json& item,
                                          std::optional<std::int64_t> startedAtMs, std::int64_t completedAtMs) {
  loop_.checkCurrent();
  if (const std::optional<std::string> itemID = itemIdentifier(item); itemID && !itemID->empty()) {
    closePendingApprovals(threadID, std::nullopt, *itemID);
  }
  const bool isSideChat = threads_.isSideChat(threadID);
  CodexItemNormalizer::NormalizedItem normalized =
      CodexItemNormalizer::normalize(item, ChatTraceStepStatus::completed, startedAtMs, completedAtMs);

  // The text moves into the event: the normalized item goes with this call.
  const auto finishMessage = [&](const std::string& id, std::string&& text, bool isCommentary) {
    ThreadState& state = threadState(threadID);
    noteTurnItem(state, turnID, id);
    std::optional<ChatTurnTrace> closed = archiveTrace(turnID, state, completedAtMs);
    const auto known = state.itemSequences.find(id);
    const std::int64_t sequence =
        known != state.itemSequences.end() ? known->second : (state.itemSequences[id] = takeNextSequence(state, turnID));
    if (const auto streamed = state.streamingAssistants.find(turnID); streamed != state.streamingAssistants.end()) {
      std::erase_if(streamed->second, [&](const StreamingAssistantEntry& e) { return e.itemID == id; });
    }
    if (closed) emit(TraceUpdated{threadID, std::move(*closed)});
    // A commentary of only blanks says nothing; a final answer is the
    // turn's answer whatever it holds.
    if (isCommentary ? isBlank(text) : text.empty()) return;
    emit(AssistantFinal{.threadID = threadID,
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
    SideChatState& side = threads_.sideChats().at(threadID);
    if (!answer->text.empty()) side.answer = answer->text;
    if (side.trace) side.trace->hasFinalAnswer = true;
    emitSideReply(side);
  } else if (auto* step = std::get_if<ChatTraceStep>(&normalized.kind)) {
    const std::int64_t traceStart = step->startedAtMs.value_or(completedAtMs);
    if (isSideChat) {
      addSideChatStep(threadID, turnID, std::move(*step), traceStart);
      return;
    }
    ThreadState& state = threadState(threadID);
    noteTurnItem(state, turnID, step->id);
    ChatTurnTrace& trace = currentTrace(state, turnID, traceStart);
    trace.upsertStep(std::move(*step));
    emit(TraceUpdated{threadID, trace});
  } else if (auto* message = std::get_if<CodexItemNormalizer::UserMessage>(&normalized.kind)) {
    echoUserMessage(threadID, turnID, *message);
  }
}

void HostCodexBroker::echoUserMessage(const std::string& threadID, const std::string& turnID,
                                      const CodexItemNormalizer::UserMessage& message) {
  if (threads_.isSideChat(threadID)) return;
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(message.text);
  if (trimmed.empty() && message.imageNames.empty()) return;
  ThreadState& state = threadState(threadID);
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
  emit(UserMessage{.threadID = threadID,
                   .turnID = turnID,
                   .clientMessageID = message.clientID,
                   .text = message.text,
                   .imageNames = message.imageNames});
}

void HostCodexBroker::addSideChatStep(const std::string& threadID, const std::string& turnID, ChatTraceStep step,
                                      std::int64_t startedAtMs) {
  SideChatState& side = threads_.sideChats().at(threadID);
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
  side.trace->upsertStep(std::move(step));
  emitSideReply(side);
}

void HostCodexBroker::emitSideReply(const SideChatState& side) {
  emit(SideReply{.parentThreadID = side.parentThreadID,
                 .reply = ChatSideChatReply{.parentThreadID = side.parentThreadID,
                                            .sideThreadID = side.sideThreadID,
                                            .question = side.question,
                                            .answer = side.answer,
                                            .trace = side.trace,
                                            .isStreaming = side.isStreaming,
                                            .error = std::nullopt}});
}

void HostCodexBroker::scheduleQueueFollowUp(const std::string& threadID) {
  ItemRef weak = weak_from_this();
  spawn(loop_, "codex queue follow-up", [weak, threadID]() -> Task<void> {
    std::optional<Task<void>> refreshing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      refreshing.emplace(self->refreshQueue(threadID));
    }
    co_await std::move(*refreshing);
    std::optional<Task<void>> unsubscribing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      const ThreadState* state = self->threads().find(threadID);
      if (state == nullptr || !state->subscribed) co_return;
      if (!state->queue.empty()) {
        self->scheduleFallbackQueueStart(threadID);
        co_return;
      }
      unsubscribing.emplace(self->unsubscribeThread(threadID));
    }
    co_await std::move(*unsubscribing);
  });
}

void HostCodexBroker::scheduleSideChatUnsubscribe(const std::string& sideThreadID) {
  std::shared_ptr<CodexRPCTransport> connection = this->connection();
  if (!connection) return;
  spawn(loop_, "codex side chat unsubscribe", [connection, sideThreadID]() -> Task<void> {
    RPCObject params;
    params.value["threadId"] = sideThreadID;
    try {
      co_await connection->call("thread/unsubscribe", std::move(params));
    } catch (const std::exception&) {
      // The server forgets it with the connection at the latest.
    }
  });
}

}  // namespace hx
