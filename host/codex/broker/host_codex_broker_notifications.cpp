// The app-server's notifications into broker state and events: the entry
// point with its dispatch table, and the turn and item lifecycle, approvals
// answered by another client, and errors.

#include "host/codex/broker/host_codex_broker_notifications.h"

#include <unordered_map>
#include <utility>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/rpc/codex_value_readers.h"

namespace hx {
namespace {

using Mapping = HostCodexBroker::NotificationMapping;

const std::string* stringAt(const Json& object, std::string_view key) { return LenientReader(object).string({key}); }

const std::unordered_map<std::string_view, Mapping::Handler>& dispatchTable() {
  static const std::unordered_map<std::string_view, Mapping::Handler> table{
      {"turn/started", &Mapping::turnStarted},
      {"turn/completed", &Mapping::turnCompleted},
      {"item/started", &Mapping::itemStarted},
      {"item/completed", &Mapping::itemCompleted},
      {"item/agentMessage/delta", &Mapping::agentMessageDelta},
      {"item/reasoning/summaryTextDelta", &Mapping::reasoningSummaryDelta},
      {"item/reasoning/textDelta", &Mapping::reasoningTextDelta},
      {"item/plan/delta", &Mapping::planDelta},
      {"item/commandExecution/outputDelta", &Mapping::commandOutputDelta},
      {"item/fileChange/patchUpdated", &Mapping::filePatchUpdated},
      {"turn/diff/updated", &Mapping::turnDiffUpdated},
      {"thread/queue/changed", &Mapping::queueChanged},
      {"thread/settings/updated", &Mapping::settingsUpdated},
      {"thread/goal/updated", &Mapping::goalUpdated},
      {"thread/goal/cleared", &Mapping::goalCleared},
      {"thread/started", &Mapping::threadStarted},
      {"thread/archived", &Mapping::threadRemoved},
      {"thread/deleted", &Mapping::threadRemoved},
      {"thread/name/updated", &Mapping::threadRenamed},
      {"thread/unarchived", &Mapping::catalogChanged},
      {"thread/project/updated", &Mapping::catalogChanged},
      {"project/changed", &Mapping::catalogChanged},
      {"thread/reverted", &Mapping::historyChanged},
      {"thread/compacted", &Mapping::historyChanged},
      {"thread/tokenUsage/updated", &Mapping::tokenUsageUpdated},
      {"hook/started", &Mapping::hookRun},
      {"hook/completed", &Mapping::hookRun},
      {"thread/status/changed", &Mapping::statusChanged},
      {"thread/closed", &Mapping::threadClosed},
      {"model/rerouted", &Mapping::modelRerouted},
      {"turn/plan/updated", &Mapping::planUpdated},
      {"item/mcpToolCall/progress", &Mapping::toolProgress},
      {"item/commandExecution/terminalInteraction", &Mapping::terminalInput},
      {"item/autoApprovalReview/started", &Mapping::autoApprovalReview},
      {"item/autoApprovalReview/completed", &Mapping::autoApprovalReview},
      {"serverRequest/resolved", &Mapping::serverRequestResolved},
      {"error", &Mapping::error},
  };
  return table;
}

// The time an item notification carries (milliseconds as sent), else now.
std::int64_t itemTime(const CodexItemStream& items, const Json& params, std::string_view key) {
  const auto found = params.find(key);
  const std::optional<std::int64_t> value = found != params.end() ? anyInt64Value(&*found) : std::nullopt;
  return value ? *value : items.nowMs();
}

// After a side chat's turn: its thread is unsubscribed on the connection.
void unsubscribeSideChat(EventLoop& loop, std::shared_ptr<CodexRPCTransport> connection,
                         const std::string& sideThreadID) {
  if (!connection) return;
  spawn(loop, "codex side chat unsubscribe", [connection, sideThreadID]() -> Task<void> {
    RPCObject params;
    params.value["threadId"] = sideThreadID;
    try {
      co_await connection->call("thread/unsubscribe", std::move(params));
    } catch (const std::exception&) {
      // The server forgets it with the connection at the latest.
    }
  });
}

}  // namespace

Mapping::Handler Mapping::handlerFor(std::string_view method) {
  const auto& table = dispatchTable();
  const auto found = table.find(method);
  return found != table.end() ? found->second : nullptr;
}

void HostCodexBroker::handleNotification(const std::string& method, const RPCObject& params) {
  loop_.checkCurrent();
  const Mapping::Handler handler = Mapping::handlerFor(method);
  if (handler == nullptr) return;
  static const std::string noThread;
  const std::string* threadID = stringAt(params.value, "threadId");
  handler(*this, Mapping::Notification{method, params.value, threadID != nullptr ? *threadID : noThread});
}

void Mapping::turnStarted(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const Json* turn = LenientReader(n.params).object({"turn"});
  if (turn == nullptr) return;
  const std::string* id = stringAt(*turn, "id");
  const std::string turnID = id != nullptr ? *id : std::string();
  if (const auto side = broker.threads_.sideChats().find(n.threadID); side != broker.threads_.sideChats().end()) {
    side->second.activeTurnID = turnID;
    return;
  }
  // The message this host submitted last starts this turn; the next turn
  // of the thread is someone else's until another submission.
  std::optional<Uuid> clientMessageID;
  if (ThreadState* state = broker.threads_.find(n.threadID)) {
    clientMessageID = std::exchange(state->pendingClientMessageID, std::nullopt);
  }
  broker.beginTurn(n.threadID, turnID, clientMessageID);
}

void Mapping::turnCompleted(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const Json* turn = LenientReader(n.params).object({"turn"});
  if (turn == nullptr) return;
  const std::string* id = stringAt(*turn, "id");
  const std::string turnID = id != nullptr ? *id : std::string();
  // Text still buffered belongs before the end of the turn.
  broker.flushDeltas(n.threadID);
  const std::string* givenStatus = stringAt(*turn, "status");
  const std::string status = Unicode::lowercased(givenStatus != nullptr ? *givenStatus : "completed");
  const std::int64_t now = broker.nowMs();

  if (auto side = broker.threads_.sideChats().extract(n.threadID); !side.empty()) {
    SideChatState& chat = side.mapped();
    if (chat.trace) chat.trace->finish(CodexItemStream::turnTraceStatus(status), now);
    std::optional<std::string> error;
    if (status == "failed") {
      const Json* failure = LenientReader(*turn).object({"error"});
      const std::string* message = failure != nullptr ? stringAt(*failure, "message") : nullptr;
      error = message != nullptr ? *message : "Side chat failed";
    }
    broker.emit(SideReply{.parentThreadID = chat.parentThreadID,
                          .reply = ChatSideChatReply{.parentThreadID = chat.parentThreadID,
                                                     .sideThreadID = n.threadID,
                                                     .question = chat.question,
                                                     .answer = chat.answer,
                                                     .trace = chat.trace,
                                                     .isStreaming = false,
                                                     .error = std::move(error)}});
    unsubscribeSideChat(broker.loop_, broker.connection(), n.threadID);
    return;
  }

  ThreadState& state = broker.threadState(n.threadID);
  const Json* completedAt = LenientReader(*turn).firstPresent({"completedAtMs", "completedAt", "completed_at"});
  const std::int64_t completedAtMs = broker.items_.normalizeTimestampMs(anyInt64Value(completedAt));
  std::optional<ChatTurnTrace> trace = CodexItemStream::finalizeTurnTraces(state, turnID, status, completedAtMs);
  if (state.activeTurnID == turnID) {
    state.activeTurnID.reset();
    state.settings.activeTurnID.reset();
  }
  state.streamingAssistants.erase(turnID);
  // Read before the events: a callback may forget the thread.
  ChatThreadLiveSettings settings = state.settings;
  const bool subscribed = state.subscribed;

  if (trace) broker.emit(TraceUpdated{n.threadID, std::move(*trace)});
  broker.closePendingApprovals(n.threadID, turnID, std::nullopt);
  broker.emit(TurnCompleted{.threadID = n.threadID, .turnID = turnID, .status = status, .settings = std::move(settings)});
  if (subscribed) broker.queue_->scheduleQueueFollowUp(n.threadID);
}

void Mapping::itemStarted(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = stringAt(n.params, "turnId");
  const Json* item = LenientReader(n.params).object({"item"});
  if (turnID == nullptr || item == nullptr) return;
  broker.items_.handleItemStarted(n.threadID, *turnID, *item, itemTime(broker.items_, n.params, "startedAtMs"));
}

void Mapping::itemCompleted(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = stringAt(n.params, "turnId");
  const Json* item = LenientReader(n.params).object({"item"});
  if (turnID == nullptr || item == nullptr) return;
  // Streamed text of the item reaches the host before its final form.
  broker.flushDeltas(n.threadID);
  broker.items_.handleItemCompleted(n.threadID, *turnID, *item, std::nullopt,
                                    itemTime(broker.items_, n.params, "completedAtMs"));
}

void Mapping::serverRequestResolved(HostCodexBroker& broker, const Notification& n) {
  const auto requestID = n.params.find("requestId");
  if (requestID == n.params.end()) return;
  // Answered by another client: the prompt here is withdrawn, nothing is
  // sent.
  broker.approvals_.resolved(anyStringValue(*requestID));
}

void Mapping::error(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  // Codex tries again by itself; only the last failure is news.
  if (LenientReader(n.params).boolean({"willRetry"}) == true) return;
  const Json* failure = LenientReader(n.params).object({"error"});
  const std::string* message = failure != nullptr ? stringAt(*failure, "message") : nullptr;
  if (message == nullptr || message->empty()) return;
  broker.emit(Notice{.threadID = n.threadID, .text = "Codex error: " + *message});
}

}  // namespace hx
