// The one attempt shared by every waiter, the wiring of a transport's
// callbacks, the loss of the current transport and the bounded reconnect
// loop after it.

#include "host/codex/broker/codex_connection.h"

#include <exception>
#include <utility>
#include <vector>

#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_cli_locator.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger& connectionLog() {
  static const Logger log("codex-broker");
  return log;
}

}  // namespace

// The callers waiting for one connection attempt. Each gets its own
// completion: one completion serves one waiting task.
struct CodexConnection::Attempt {
  std::vector<Completion<TransportPtr>> waiters;
};

std::shared_ptr<CodexConnection> CodexConnection::create(EventLoop& loop, Options options, Link link) {
  return std::shared_ptr<CodexConnection>(new CodexConnection(loop, std::move(options), std::move(link)));
}

CodexConnection::CodexConnection(EventLoop& loop, Options options, Link link)
    : loop_(loop), options_(std::move(options)), link_(std::move(link)) {}

CodexConnection::~CodexConnection() {
  // The tasks hold the connection weakly and find it gone; cancelling them
  // also ends their waits at once.
  if (reconnectTask_) reconnectTask_->cancel();
  if (attemptTask_) attemptTask_->cancel();
  if (current_) current_->close();
}

Task<CodexConnection::TransportPtr> CodexConnection::ensure() {
  loop_.checkCurrent();
  isStopped_ = false;
  if (current_ && current_->isAlive()) co_return current_;
  if (!attempt_) {
    std::weak_ptr<CodexConnection> weak = weak_from_this();
    EventLoop* loop = &loop_;
    if (options_.transportFactory) {
      auto factory = options_.transportFactory;
      startAttempt([weak, loop, factory]() -> Task<TransportPtr> {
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
      auto apps = options_.desktopApps;
      std::string helper = options_.shellHelper.string();
      startAttempt([weak, loop, apps, cliPath = *cli, helper]() -> Task<TransportPtr> {
        return connectDefault(weak, *loop, apps, cliPath, helper);
      });
    }
  }
  Completion<TransportPtr> done;
  attempt_->waiters.push_back(done);
  // Nothing of the connection is touched after this wait: it may be gone.
  co_return co_await done;
}

Task<CodexConnection::TransportPtr> CodexConnection::sharedOrNull() {
  const std::weak_ptr<CodexConnection> weak = weak_from_this();
  TransportPtr transport;
  try {
    transport = co_await ensure();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return nullptr;
  }
  if (weak.expired() || !transport->isShared()) co_return nullptr;
  co_return transport;
}

void CodexConnection::stop() {
  loop_.checkCurrent();
  isStopped_ = true;
  if (reconnectTask_) reconnectTask_->cancel();
  reconnectTask_.reset();
  if (attemptTask_) attemptTask_->cancel();
  attemptTask_.reset();
  // Its waiters fail with Cancelled; a transport it still makes is closed.
  attempt_.reset();
  if (current_) {
    current_->close();
    current_.reset();
  }
}

void CodexConnection::startAttempt(std::function<Task<TransportPtr>()> attempt) {
  auto state = std::make_shared<Attempt>();
  attempt_ = state;
  std::weak_ptr<CodexConnection> weak = weak_from_this();
  attemptTask_ = spawn(loop_, "codex connect", [weak, state, attempt = std::move(attempt)]() -> Task<void> {
    TransportPtr transport;
    std::exception_ptr failure;
    try {
      transport = co_await attempt();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto self = weak.lock();
    const bool current = self && self->attempt_ == state;
    if (current) {
      self->attempt_.reset();
      self->attemptTask_.reset();
      if (!failure) {
        // Replaces (and drops) a dead predecessor; its late onClose finds
        // another transport and is ignored.
        self->current_ = transport;
        if (self->link_.connected) self->link_.connected(transport);
      }
    } else if (!failure) {
      // Stopped (or gone) while this attempt ran.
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

Task<CodexConnection::TransportPtr> CodexConnection::connectDefault(std::weak_ptr<CodexConnection> connection,
                                                                    EventLoop& loop,
                                                                    std::shared_ptr<CodexDesktopApps> desktopApps,
                                                                    std::string cliPath, std::string helperPath) {
  TransportPtr shared = co_await sharedSocketAttempt(connection, loop, desktopApps, cliPath, helperPath);
  if (shared) co_return shared;
  // The private app-server runs in the user's home folder.
  std::shared_ptr<CodexRPCConnection> process = co_await CodexRPCConnection::launch(loop, cliPath, helperPath);
  wire(connection, loop, process);
  // A failed handshake drops the connection, which stops its child.
  co_await initializeWithinLimit(loop, process, process->initialize());
  co_return process;
}

void CodexConnection::wire(const std::weak_ptr<CodexConnection>& connection, EventLoop& loop,
                           const TransportPtr& transport) {
  EventLoop* target = &loop;
  transport->onNotification = [connection, target](const std::string& method, RPCObject params) {
    target->post([connection, method, params = std::move(params)] {
      if (const auto self = connection.lock()) self->link_.notification(method, params);
    });
  };
  transport->onServerRequest = [connection, target](const RPCValue& id, const std::string& method,
                                                    const RPCObject& params) {
    target->post([connection, id, method, params] {
      if (const auto self = connection.lock()) self->link_.serverRequest(id, method, params);
    });
  };
  std::weak_ptr<CodexRPCTransport> ended = transport;
  transport->onClose = [connection, target, ended] {
    target->post([connection, ended] {
      const auto self = connection.lock();
      const auto transport = ended.lock();
      // A transport nobody holds any more cannot be the current one.
      if (self && transport) self->handleDisconnect(transport);
    });
  };
}

void CodexConnection::handleDisconnect(const TransportPtr& ended) {
  loop_.checkCurrent();
  if (!ended || current_ != ended) return;
  connectionLog().error("persistent codex app-server disconnected");
  current_.reset();
  // The link's events may stop the broker: asked again afterwards.
  link_.lost();
  if (!reconnectNeeded()) return;
  scheduleReconnect();
}

bool CodexConnection::reconnectNeeded() const { return !isStopped_ && link_.needed(); }

void CodexConnection::scheduleReconnect() {
  loop_.checkCurrent();
  if (reconnectTask_) reconnectTask_->cancel();
  std::weak_ptr<CodexConnection> weak = weak_from_this();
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
        // Made while someone else holds the connection, awaited without
        // holding it: the attempt may outlive it.
        connecting.emplace(self->ensure());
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
        std::optional<Task<void>> restoring;
        {
          const auto self = weak.lock();
          if (!self) co_return;
          restoring.emplace(self->link_.restored());
        }
        co_await std::move(*restoring);
        co_return;
      }
    }
  });
}

}  // namespace hx
