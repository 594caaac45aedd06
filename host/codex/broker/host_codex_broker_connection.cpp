// How the broker gets its one transport and keeps it: every operation awaits
// ensureConnection, which shares one attempt among all callers; the shared
// app-server is preferred (see host_codex_broker_shared_socket.cpp), a
// private app-server is the fallback. When the transport ends under the
// broker, running turns end as "interrupted", streaming side chats and
// approvals are closed, and a bounded reconnect loop runs while someone
// still needs the connection.

#include <exception>
#include <utility>

#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_cli_locator.h"
#include "host/codex/server/codex_rpc_connection.h"

namespace hx {

namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;

const Logger& connectionLog() {
  static const Logger log("codex-broker");
  return log;
}

}  // namespace

// The callers waiting for one connection attempt. Each gets its own
// completion: one completion serves one waiting task.
struct HostCodexBroker::ConnectAttempt {
  std::vector<Completion<TransportPtr>> waiters;
};

Task<TransportPtr> HostCodexBroker::ensureConnection() {
  loop_.checkCurrent();
  isStopped_ = false;
  if (connection_ && connection_->isAlive()) co_return connection_;
  if (!connectAttempt_) {
    if (options_.transportFactory) {
      std::weak_ptr<HostCodexBroker> weak = weak_from_this();
      EventLoop* loop = &loop_;
      auto factory = options_.transportFactory;
      startConnecting([weak, loop, factory]() -> Task<TransportPtr> {
        // The factory's transport comes ready for calls: no handshake here.
        TransportPtr transport = co_await factory();
        wire(weak, *loop, transport);
        co_return transport;
      });
    } else {
      const std::vector<std::string> candidates = defaultCodexCLICandidates();
      std::optional<std::string> cli = preferredCodexCLIPath(candidates);
      if (!cli) cli = firstUsableCodexCLIPath(candidates);
      if (!cli) throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
      std::weak_ptr<HostCodexBroker> weak = weak_from_this();
      EventLoop* loop = &loop_;
      auto apps = options_.desktopApps;
      std::string helper = options_.shellHelper.string();
      startConnecting([weak, loop, apps, cliPath = *cli, helper]() -> Task<TransportPtr> {
        return connectDefault(weak, *loop, apps, cliPath, helper);
      });
    }
  }
  Completion<TransportPtr> done;
  connectAttempt_->waiters.push_back(done);
  // Nothing of the broker is touched after this wait: it may be gone.
  co_return co_await done;
}

void HostCodexBroker::startConnecting(std::function<Task<TransportPtr>()> attempt) {
  auto state = std::make_shared<ConnectAttempt>();
  connectAttempt_ = state;
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  connectingTask_ = spawn(loop_, "codex connect", [weak, state, attempt = std::move(attempt)]() -> Task<void> {
    TransportPtr transport;
    std::exception_ptr failure;
    try {
      transport = co_await attempt();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto self = weak.lock();
    const bool current = self && self->connectAttempt_ == state;
    if (current) {
      self->connectAttempt_.reset();
      self->connectingTask_.reset();
      if (!failure) {
        // Replaces (and drops) a dead predecessor; its late onClose finds
        // another transport and is ignored.
        self->connection_ = transport;
        if (transport->isShared() && self->isMonitoringCatalog_) {
          spawn(self->loop_, "codex attach loaded threads", [weak]() -> Task<void> {
            std::optional<Task<void>> attaching;
            {
              const auto broker = weak.lock();
              if (!broker) co_return;
              attaching.emplace(broker->attachLoadedThreads());
            }
            co_await std::move(*attaching);
          });
        }
      }
    } else if (!failure) {
      // The broker stopped (or went) while this attempt ran.
      transport->close();
      failure = std::make_exception_ptr(Cancelled());
    }
    for (Completion<TransportPtr>& waiter : state->waiters) {
      if (failure) {
        waiter.fail(failure);
      } else {
        waiter.resolve(transport);
      }
    }
  });
}

Task<TransportPtr> HostCodexBroker::connectDefault(std::weak_ptr<HostCodexBroker> broker, EventLoop& loop,
                                                   std::shared_ptr<CodexDesktopApps> desktopApps, std::string cliPath,
                                                   std::string helperPath) {
  TransportPtr shared = co_await sharedSocketAttempt(broker, loop, desktopApps, cliPath,
                                                                          helperPath);
  if (shared) co_return shared;
  // The private app-server runs in the user's home folder.
  std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(loop, cliPath, helperPath);
  wire(broker, loop, connection);
  // A failed handshake drops the connection, which stops its child.
  co_await initializeWithinLimit(loop, connection, connection->initialize());
  co_return connection;
}

void HostCodexBroker::wire(const std::weak_ptr<HostCodexBroker>& broker, EventLoop& loop,
                           const std::shared_ptr<CodexRPCTransport>& transport) {
  EventLoop* target = &loop;
  transport->onNotification = [broker, target](const std::string& method, RPCObject params) {
    target->post([broker, method, params = std::move(params)] {
      if (const auto self = broker.lock()) self->handleNotification(method, params);
    });
  };
  transport->onServerRequest = [broker, target](const RPCValue& id, const std::string& method,
                                                const RPCObject& params) {
    target->post([broker, id, method, params] {
      if (const auto self = broker.lock()) self->handleServerRequest(id, method, params);
    });
  };
  std::weak_ptr<CodexRPCTransport> ended = transport;
  transport->onClose = [broker, target, ended] {
    target->post([broker, ended] {
      const auto self = broker.lock();
      const auto transport = ended.lock();
      // A transport nobody holds any more cannot be the connection.
      if (self && transport) self->handleDisconnect(transport);
    });
  };
}

void HostCodexBroker::handleDisconnect(const TransportPtr& ended) {
  loop_.checkCurrent();
  if (!ended || connection_ != ended) return;
  connectionLog().error("persistent codex app-server disconnected");
  connection_.reset();
  catalog_->forgetServerSupport();
  retention_.detachAllExternal();
  flushDeltas(std::nullopt);

  const std::int64_t now = nowMs();
  for (auto& [threadID, state] : threads_) {
    state.subscribed = false;
    if (state.fallbackQueueStartTask) state.fallbackQueueStartTask->cancel();
    state.fallbackQueueStartTask.reset();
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
  for (const auto& [sideID, side] : sideChats_) {
    if (side.isStreaming) ending.push_back(sideID);
  }
  for (const std::string& sideID : ending) {
    const auto it = sideChats_.find(sideID);
    if (it == sideChats_.end()) continue;
    SideChatState side = std::move(it->second);
    sideChats_.erase(it);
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

  if (isStopped_ || !reconnectNeeded()) return;
  scheduleReconnect();
}

bool HostCodexBroker::reconnectNeeded() const {
  return !isStopped_ && (isMonitoringCatalog_ || !retention_.empty());
}

void HostCodexBroker::scheduleReconnect() {
  loop_.checkCurrent();
  if (reconnectTask_) reconnectTask_->cancel();
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  EventLoop* loop = &loop_;
  reconnectTask_ = spawn(loop_, "codex reconnect", [weak, loop]() -> Task<void> {
    for (const std::chrono::milliseconds wait : reconnectDelays) {
      {
        const auto self = weak.lock();
        if (!self || !self->reconnectNeeded()) co_return;
      }
      co_await sleepFor(*loop, wait);
      std::optional<Task<TransportPtr>> connecting;
      {
        const auto self = weak.lock();
        if (!self || !self->reconnectNeeded()) co_return;
        // Made while someone else holds the broker, awaited without holding
        // it: the attempt may outlive the broker.
        connecting.emplace(self->ensureConnection());
      }
      TransportPtr transport;
      try {
        transport = co_await std::move(*connecting);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& failure) {
        connectionLog().debug(std::string("codex reconnect attempt failed: ") + failure.what());
      }
      if (transport && transport->isAlive()) {
        CodexThreadRetention::Retained retained;
        {
          const auto self = weak.lock();
          if (!self) co_return;
          retained = self->retention_.retained();
        }
        for (const auto& [threadID, cwd] : retained) {
          std::optional<Task<void>> subscribing;
          {
            const auto self = weak.lock();
            if (!self) co_return;
            subscribing.emplace(self->subscribeRetainedThreadIfShared(threadID, cwd));
          }
          co_await std::move(*subscribing);
        }
        std::optional<Task<void>> attaching;
        {
          const auto self = weak.lock();
          if (!self || !self->isMonitoringCatalog_) co_return;
          attaching.emplace(self->attachLoadedThreads());
        }
        co_await std::move(*attaching);
        co_return;
      }
    }
  });
}

void HostCodexBroker::setCatalogMonitoring(bool on) {
  loop_.checkCurrent();
  isMonitoringCatalog_ = on;
  if (!on) return;
  isStopped_ = false;
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (catalogMonitoringTask_) catalogMonitoringTask_->cancel();
  catalogMonitoringTask_ = spawn(loop_, "codex catalog monitoring", [weak]() -> Task<void> {
    std::optional<Task<TransportPtr>> connecting;
    std::optional<Task<void>> attaching;
    {
      const auto self = weak.lock();
      if (!self || !self->isMonitoringCatalog_) co_return;
      if (self->connection_ && self->connection_->isAlive()) {
        attaching.emplace(self->attachLoadedThreads());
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
