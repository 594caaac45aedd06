// What the broker does with its connection (CodexConnection): a new shared
// connection attaches the loaded threads while the catalog is monitored;
// when the transport ends under it, running turns end as "interrupted",
// streaming side chats and approvals are closed; after a reconnect the
// retained threads are subscribed again.

#include <exception>
#include <utility>

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;

}  // namespace

void HostCodexBroker::handleConnectionLost() {
  loop_.checkCurrent();
  catalog_->forgetServerSupport();
  retention_.detachAllExternal();
  flushDeltas(std::nullopt);

  const std::int64_t now = nowMs();
  for (auto& [threadID, state] : threads_) {
    state.subscribed = false;
    queue_->cancelFallbackStart(threadID);
    if (!state.activeTurnID) continue;
    const std::string turnID = *std::exchange(state.activeTurnID, std::nullopt);
    state.settings.activeTurnID.reset();
    if (const auto trace = state.traces.find(turnID);
        trace != state.traces.end() && trace->second.turnStatus == ChatTraceStepStatus::running) {
      trace->second.finish(ChatTraceStepStatus::interrupted, now);
      emit(TraceUpdated{.threadID = threadID, .trace = trace->second});
    }
    emit(TurnCompleted{.threadID = threadID, .turnID = turnID, .status = "interrupted", .settings = state.settings});
    emit(Notice{.threadID = threadID, .text = "Codex disconnected. Reconnecting."});
  }

  std::vector<std::string> ending;
  for (const auto& [sideID, side] : threads_.sideChats()) {
    if (side.isStreaming) ending.push_back(sideID);
  }
  for (const std::string& sideID : ending) {
    const auto it = threads_.sideChats().find(sideID);
    if (it == threads_.sideChats().end()) continue;
    SideChatState side = std::move(it->second);
    threads_.sideChats().erase(it);
    emit(SideReply{.parentThreadID = side.parentThreadID,
                   .reply = ChatSideChatReply{.parentThreadID = side.parentThreadID,
                                              .sideThreadID = sideID,
                                              .question = side.question,
                                              .answer = side.answer,
                                              .trace = side.trace,
                                              .isStreaming = false,
                                              .error = "Codex disconnected"}});
  }

  approvals_.closeAll();
}

Task<void> HostCodexBroker::resubscribeAfterReconnect(std::weak_ptr<HostCodexBroker> broker) {
  CodexThreadRetention::Retained retained;
  {
    const auto self = broker.lock();
    if (!self) co_return;
    retained = self->retention_.retained();
  }
  for (const auto& [threadID, cwd] : retained) {
    std::optional<Task<void>> subscribing;
    {
      const auto self = broker.lock();
      if (!self) co_return;
      subscribing.emplace(self->subscriptions_->subscribeRetainedThreadIfShared(threadID, cwd));
    }
    co_await std::move(*subscribing);
  }
  std::optional<Task<void>> attaching;
  {
    const auto self = broker.lock();
    if (!self || !self->isMonitoringCatalog_) co_return;
    attaching.emplace(self->subscriptions_->attachLoadedThreads());
  }
  co_await std::move(*attaching);
}

void HostCodexBroker::setCatalogMonitoring(bool on) {
  loop_.checkCurrent();
  isMonitoringCatalog_ = on;
  if (!on) return;
  connection_->resume();
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (catalogMonitoringTask_) catalogMonitoringTask_->cancel();
  catalogMonitoringTask_ = spawn(loop_, "codex catalog monitoring", [weak]() -> Task<void> {
    std::optional<Task<TransportPtr>> connecting;
    std::optional<Task<void>> attaching;
    {
      const auto self = weak.lock();
      if (!self || !self->isMonitoringCatalog_) co_return;
      if (const TransportPtr& current = self->connection(); current && current->isAlive()) {
        attaching.emplace(self->subscriptions_->attachLoadedThreads());
      } else {
        connecting.emplace(self->ensureConnection());
      }
    }
    if (attaching) {
      co_await std::move(*attaching);
      co_return;
    }
    try {
      co_await std::move(*connecting);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // A failed attempt is retried by the next operation that needs Codex.
    }
  });
}

}  // namespace hx
