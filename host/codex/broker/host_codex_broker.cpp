// The broker itself: making and stopping it and the links of the types it
// is made of; every event leaves through emit.

#include "host/codex/broker/host_codex_broker.h"

#include "platform/runtime/cancel.h"
#include "platform/runtime/folders.h"

namespace hx {

std::shared_ptr<HostCodexBroker> HostCodexBroker::create(EventLoop& loop, Options options) {
  std::shared_ptr<HostCodexBroker> broker(new HostCodexBroker(loop, std::move(options)));
  const std::weak_ptr<HostCodexBroker> weak = broker;
  // The options with the defaults the constructor filled in.
  const Options& filled = broker->options_;
  broker->connection_ = CodexConnection::create(
      loop,
      {.shellHelper = filled.shellHelper,
       .transportFactory = filled.transportFactory,
       .desktopApps = filled.desktopApps},
      {.notification =
           [weak](const std::string& method, const RPCObject& params) {
             if (const auto self = weak.lock()) self->handleNotification(method, params);
           },
       .serverRequest =
           [weak](const RPCValue& id, const std::string& method, const RPCObject& params) {
             if (const auto self = weak.lock()) self->handleServerRequest(id, method, params);
           },
       .connected =
           [weak](const std::shared_ptr<CodexRPCTransport>& transport) {
             const auto self = weak.lock();
             if (!self || !transport->isShared() || !self->isMonitoringCatalog_) return;
             spawn(self->loop_, "codex attach loaded threads", [weak]() -> Task<void> {
               std::optional<Task<void>> attaching;
               {
                 const auto broker = weak.lock();
                 if (!broker) co_return;
                 attaching.emplace(broker->subscriptions_->attachLoadedThreads());
               }
               co_await std::move(*attaching);
             });
           },
       .lost =
           [weak] {
             if (const auto self = weak.lock()) self->handleConnectionLost();
           },
       .needed =
           [weak] {
             const auto self = weak.lock();
             return self && (self->isMonitoringCatalog_ || !self->retention_.empty());
           },
       .restored = [weak] { return resubscribeAfterReconnect(weak); }});
  broker->catalog_ = CodexCatalog::create(
      loop, {.ensureConnection = [weak]() -> Task<std::shared_ptr<CodexRPCTransport>> {
               // A catalog call outliving the broker ends as a cancelled one.
               const auto self = weak.lock();
               if (!self) throw Cancelled();
               return self->ensureConnection();
             },
             .runningThreadIDs = [weak] {
               const auto self = weak.lock();
               return self ? self->runningThreadIDs() : std::set<std::string>();
             },
             .catalogChanged =
                 [weak] {
                   if (const auto self = weak.lock()) self->emit(CatalogChanged{});
                 }});
  broker->subscriptions_ = CodexThreadSubscriptions::create(
      loop, broker->threads_, broker->retention_, broker->items_,
      {.connection =
           [weak] {
             const auto self = weak.lock();
             return self ? self->connection() : nullptr;
           },
       .sharedConnection = [weak]() -> Task<std::shared_ptr<CodexRPCTransport>> {
         const auto self = weak.lock();
         if (!self) throw Cancelled();
         return self->connection_->sharedOrNull();
       },
       .isStopped =
           [weak] {
             const auto self = weak.lock();
             return !self || self->connection_->isStopped();
           },
       .emit =
           [weak](Event event) {
             if (const auto self = weak.lock()) self->emit(std::move(event));
           },
       .beginTurn =
           [weak](const std::string& threadID, const std::string& turnID) {
             if (const auto self = weak.lock()) self->beginTurn(threadID, turnID, std::nullopt);
           },
       .writerTurnEnded =
           [weak](const std::string& threadID) {
             if (const auto self = weak.lock()) self->queue_->scheduleWriterTurnTakeover(threadID);
           },
       .isWriterLockHeld =
           [weak](const std::string& threadID) {
             const auto self = weak.lock();
             return self && self->queue_->isWriterLockHeld(threadID);
           },
       .rolloutPathResolver = filled.rolloutPathResolver});
  broker->queue_ = CodexSubmissionQueue::create(
      loop, broker->threads_,
      {.ensureConnection = [weak]() -> Task<std::shared_ptr<CodexRPCTransport>> {
         const auto self = weak.lock();
         if (!self) throw Cancelled();
         return self->ensureConnection();
       },
       .connection =
           [weak] {
             const auto self = weak.lock();
             return self ? self->connection() : nullptr;
           },
       .emit =
           [weak](Event event) {
             if (const auto self = weak.lock()) self->emit(std::move(event));
           },
       .startRolloutWatcher =
           [weak](const std::string& threadID) {
             if (const auto self = weak.lock()) self->subscriptions_->startRolloutWatcher(threadID);
           },
       .stopRolloutWatcher =
           [weak](const std::string& threadID) {
             if (const auto self = weak.lock()) self->subscriptions_->stopRolloutWatcher(threadID);
           },
       .beginTurn =
           [weak](const std::string& threadID, const std::string& turnID,
                  const Uuid& clientMessageID) {
             if (const auto self = weak.lock()) self->beginTurn(threadID, turnID, clientMessageID);
           },
       .unsubscribeThread = [weak](std::string threadID) -> Task<void> {
         const auto self = weak.lock();
         if (!self) throw Cancelled();
         return self->subscriptions_->unsubscribeThread(std::move(threadID));
       },
       .writerLockChecker = filled.writerLockChecker});
  return broker;
}

HostCodexBroker::HostCodexBroker(EventLoop& loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      items_(loop, threads_,
             {.emit = [this](Event event) { emit(std::move(event)); },
              .closeItemApprovals =
                  [this](const std::string& threadID, const std::string& itemID) {
                    approvals_.close(threadID, std::nullopt, itemID);
                  }}),
      approvals_({.connection = [this] { return connection_->current(); },
                  .threadCwd = [this](const std::string& threadID) -> std::optional<std::string> {
                    const ThreadState* known = threads_.find(threadID);
                    return known != nullptr ? known->cwd : std::nullopt;
                  },
                  .requested =
                      [this](const std::string& threadID, ChatApproval prompt) {
                        emit(ApprovalRequested{.threadID = threadID, .approval = std::move(prompt)});
                      },
                  .closed =
                      [this](const std::string& threadID, const Uuid& approvalID) {
                        emit(ApprovalClosed{.threadID = threadID, .approvalID = approvalID});
                      }}) {
  if (options_.shellHelper.empty()) options_.shellHelper = installedProgramPath("HalvixTerminal");
  if (!options_.desktopApps) options_.desktopApps = std::make_shared<ProcDesktopApps>();
}

HostCodexBroker::~HostCodexBroker() {
  // Tasks hold the broker weakly and find it gone; cancelling them also
  // ends their waits at once. The connection closes its transport and the
  // queue cancels the threads' timers themselves.
  if (catalogMonitoringTask_) catalogMonitoringTask_->cancel();
}

void HostCodexBroker::emit(Event event) {
  if (onEvent) onEvent(std::move(event));
}

void HostCodexBroker::stop() {
  loop_.checkCurrent();
  isMonitoringCatalog_ = false;
  // Also ends a flush whose event callback stopped the broker.
  items_.clearDeltas();
  threads_.clear();
  queue_->clear();
  retention_.clear();
  approvals_.clear();
  catalog_->forgetServerSupport();
  connection_->stop();
}

bool HostCodexBroker::isMonitoringSharedCatalog() const {
  const std::shared_ptr<CodexRPCTransport>& current = connection_->current();
  return current && current->isAlive() && current->isShared() && isMonitoringCatalog_;
}

void HostCodexBroker::handleServerRequest(const RPCValue& id, const std::string& method, const RPCObject& params) {
  loop_.checkCurrent();
  approvals_.handleServerRequest(id, method, params);
}

std::optional<std::string> HostCodexBroker::answerApproval(
    const Uuid& approvalID, const std::optional<std::string>& decision, std::optional<bool> accepted,
    const std::optional<std::map<std::string, std::string>>& answers) {
  loop_.checkCurrent();
  return approvals_.answer(approvalID, decision, accepted, answers);
}

}  // namespace hx
