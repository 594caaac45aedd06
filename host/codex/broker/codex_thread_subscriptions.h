#pragma once

// How the broker follows each thread live. On the shared app-server it
// subscribes ("thread/resume") to the threads rooms retain and to the ones
// another client runs, attaches the running threads the server has loaded
// while the catalog is monitored, and unsubscribes when no one here needs a
// thread any more. A thread another process writes, or one followed without
// a subscription, is tailed through its rollout file, whose events are
// applied the way the live notifications are.
//
// Owns the rollout watchers' lifecycle and the subscription calls; the
// subscribed flag, owner kind and watcher stay in the thread's state, where
// the other concerns read them. The connection, turn starts, the queue's
// takeover and events come through `Link`. Lives inside the broker, on its
// loop, with the broker's thread registry, retention and item stream; its
// tasks hold it weakly and look the thread up again after every wait.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/codex/broker/codex_broker_events.h"
#include "host/codex/broker/codex_item_stream.h"
#include "host/codex/broker/codex_thread_registry.h"
#include "host/codex/broker/codex_thread_retention.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/state/rollout_tail_watcher.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexThreadSubscriptions : public std::enable_shared_from_this<CodexThreadSubscriptions> {
 public:
  using TransportPtr = std::shared_ptr<CodexRPCTransport>;

  // More loaded threads than this are not looked at.
  static constexpr std::size_t kAttachedThreadsLimit = 32;

  struct Link {
    // The current transport, null when there is none.
    std::function<TransportPtr()> connection;
    // The live transport when it is the shared app-server's, else null (see
    // CodexConnection::sharedOrNull).
    std::function<Task<TransportPtr>()> sharedConnection;
    // The broker was stopped and has not been asked to connect since.
    std::function<bool()> isStopped;
    std::function<void(CodexBrokerEvents::Event)> emit;
    // A turn runs (see HostCodexBroker::beginTurn).
    std::function<void(const std::string& threadID, const std::string& turnID)> beginTurn;
    // A tailed turn of another writer ended: a submission it left queued may
    // be taken over.
    std::function<void(const std::string& threadID)> writerTurnEnded;
    // Whether another process holds the thread's writer lock.
    std::function<bool(const std::string& threadID)> isWriterLockHeld;
    // A thread's rollout file; unset: Codex's own record.
    std::function<std::optional<std::string>(const std::string& threadID)> rolloutPathResolver;
  };

  static std::shared_ptr<CodexThreadSubscriptions> create(EventLoop& loop,
                                                          CodexThreadRegistry& threads,
                                                          CodexThreadRetention& retention,
                                                          CodexItemStream& items, Link link);
  CodexThreadSubscriptions(const CodexThreadSubscriptions&) = delete;
  CodexThreadSubscriptions& operator=(const CodexThreadSubscriptions&) = delete;

  // A retained thread on the shared app-server; one another process writes
  // becomes desktop-owned and tailed. Never throws (but for cancellation).
  Task<void> subscribeRetainedThreadIfShared(std::string threadID, std::optional<std::string> cwd);
  // Subscribes a thread that another client runs on the shared app-server,
  // on its behalf. Never throws (but for cancellation).
  Task<void> subscribeExternalThreadIfShared(std::string threadID, std::optional<std::string> cwd);
  // A thread a room opens, not followed yet: subscribed on the shared
  // app-server (`transport`), else tailed, owned by whoever holds its writer
  // lock ("desktop" also when the resume names another writer). No
  // transport: tailed. Never throws (but for cancellation).
  Task<void> followOpenedThread(std::string threadID, std::string folder, TransportPtr transport);
  // Ends the subscription of a thread no one here needs live any more; a
  // running turn keeps it. On a private app-server the thread is then tailed.
  Task<void> unsubscribeThread(std::string threadID);
  // After a settings update: a subscription it made is handed back to
  // unsubscribeThread, unless a turn runs now; the update does not wait.
  void releaseTemporarySubscription(const std::string& threadID);
  // Subscribes the running threads the shared app-server has loaded (the
  // first kAttachedThreadsLimit it lists). Never throws (but for
  // cancellation).
  Task<void> attachLoadedThreads();

  // Follows the thread through its rollout file (events reach
  // handleRolloutEvent on the loop); nothing when it is followed already or
  // has no rollout file.
  void startRolloutWatcher(const std::string& threadID);
  // Stops the thread's rollout watcher; an unknown thread stays unknown.
  void stopRolloutWatcher(const std::string& threadID);
  // One event of a tailed thread's rollout file, applied like the live
  // notifications; ignored while the thread is subscribed.
  void handleRolloutEvent(const RolloutTailWatcher::Event& event, const std::string& threadID);

 private:
  CodexThreadSubscriptions(EventLoop& loop, CodexThreadRegistry& threads,
                           CodexThreadRetention& retention, CodexItemStream& items, Link link);

  std::optional<std::string> rolloutPath(const std::string& threadID) const;

  EventLoop& loop_;
  CodexThreadRegistry& threads_;
  CodexThreadRetention& retention_;
  CodexItemStream& items_;
  Link link_;
};

}  // namespace hx
