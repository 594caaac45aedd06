#pragma once

// A user's messages on their way into Codex and the thread's queue on the
// app-server, the submissions that wait for the next turn. A submission
// starts a thread, steers the running turn, gives an idle thread a turn or
// resumes it first; when Codex refuses, the message goes to the turn Codex
// reports, a new turn or the queue (codex_submission_queue_submit.cpp). The
// queue is mirrored in the thread's state, devices edit it, and a waiting
// submission is started when no other client will: after our turn (the
// fallback start) or once another writer lets go of the thread (the
// takeover).
//
// Owns the threads' timers (fallback starts and bridge takeovers): ending
// the queue, clearing it or forgetting a thread cancels them. The mirrored
// queue and the hidden hand-offs stay in the thread's state, where devices'
// views of it are read. The connection, the rollout watchers, turn starts,
// unsubscribing and events come through `Link`. Lives inside the broker, on
// its loop, with the broker's thread registry; its tasks hold it weakly and
// look the thread up again after every wait.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/time.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/codex_broker_events.h"
#include "host/codex/broker/codex_thread_registry.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexSubmissionQueue : public std::enable_shared_from_this<CodexSubmissionQueue> {
 public:
  using TransportPtr = std::shared_ptr<CodexRPCTransport>;

  // Where a submitted message went.
  struct SubmitOutcome {
    std::string threadID;
    // The turn it started or was steered into; absent when it was queued or
    // no turn id was learned.
    std::optional<std::string> turnID;
    // It waits in the thread's server-side queue.
    bool queued = false;
    std::optional<std::string> forkedFrom;
    // The thread's stored settings when the outcome was made.
    std::optional<ChatThreadLiveSettings> settings;
    friend bool operator==(const SubmitOutcome&, const SubmitOutcome&) = default;
  };

  // Queued submissions asked for by one listing; no further pages are read.
  static constexpr int kQueueListLimit = 50;
  // Waits before the three checks of a bridge takeover, each counted from
  // the end of the check before.
  static constexpr std::array<std::chrono::milliseconds, 3> bridgeTakeoverWaits{
      std::chrono::milliseconds(600), std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)};
  // The takeover after a turn of another writer ended.
  static constexpr std::chrono::milliseconds kWriterTurnTakeoverWait{1200};
  // The start of a submission left queued after one of our turns.
  static constexpr std::chrono::milliseconds kFallbackQueueStartWait{1500};

  struct Link {
    // The live transport; throws Cancelled once the broker is gone.
    std::function<Task<TransportPtr>()> ensureConnection;
    // The current transport, null when there is none.
    std::function<TransportPtr()> connection;
    std::function<void(CodexBrokerEvents::Event)> emit;
    // Tailing the thread's rollout file while this connection does not
    // follow it.
    std::function<void(const std::string& threadID)> startRolloutWatcher;
    std::function<void(const std::string& threadID)> stopRolloutWatcher;
    // A turn of ours runs (see HostCodexBroker::beginTurn).
    std::function<void(const std::string& threadID, const std::string& turnID, const Uuid& clientMessageID)> beginTurn;
    // Lets go of a thread nothing waits in any more.
    std::function<Task<void>(std::string threadID)> unsubscribeThread;
    // Whether another process holds the thread's writer lock; unset: the
    // Codex state catalog of the default home.
    std::function<bool(const std::string& threadID)> writerLockChecker;
  };

  static std::shared_ptr<CodexSubmissionQueue> create(EventLoop& loop, CodexThreadRegistry& threads, Link link);
  ~CodexSubmissionQueue();
  CodexSubmissionQueue(const CodexSubmissionQueue&) = delete;
  CodexSubmissionQueue& operator=(const CodexSubmissionQueue&) = delete;

  // A user's message into Codex. Without a thread (none or empty): a new
  // thread in `folder` (named after `title`, trimmed, at most 60 characters
  // as the user sees them) whose first turn carries `edit`, with
  // `defaultModel` as the last model of a collaboration mode. With one: its
  // running turn is steered, an idle followed thread gets a turn, another one
  // is resumed first; when Codex refuses, the message goes to the turn Codex
  // reports, a new turn or the thread's queue (the other writer's when
  // another client holds the thread). Throws the connection's failure, a
  // refusal no recovery covers, the queue's failure, or StudioCLIError -1
  // "Couldn't create a chat." when a started thread has no id.
  Task<SubmitOutcome> submit(std::optional<std::string> threadID, std::string folder, Json input, Uuid clientMessageID,
                             std::optional<std::string> title, std::optional<CodexConfigEdit> edit,
                             std::optional<std::string> defaultModel);

  // Puts a message on the thread's server-side queue ("thread/queue/add") and
  // records that this host sent it; the owner kind "desktop" also marks the
  // thread as not followed. Only the add's failure is thrown, before any
  // change. The outcome is `queued`.
  Task<SubmitOutcome> enqueueSubmission(TransportPtr connection, std::string threadID, std::string folder, Json input,
                                        Uuid clientMessageID, std::string ownerKind);
  // The same for a thread another client writes: the message counts as sent
  // (its item stays hidden from devices), the rollout watcher follows the
  // other writer and a bridge takeover is scheduled.
  Task<SubmitOutcome> enqueueForDesktopWriter(TransportPtr connection, std::string threadID, std::string folder,
                                              Json input, Uuid clientMessageID);
  // Lists the server's queue into the thread's state and emits queueUpdated
  // with the visible queue; any failure leaves everything as it was.
  Task<void> refreshQueue(std::string threadID);
  // The same as a task of its own, once the caller has returned.
  void scheduleRefresh(const std::string& threadID);
  // A device's queue edit; a request without what its action needs is
  // ignored. Throws the connection's or the edit call's failure.
  Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest request);
  // Resumes a thread another writer let go of and starts its first queued
  // submission; `wait` (zero: none) passes first. Never throws.
  Task<void> takeOverQueue(std::string threadID, Seconds wait);
  // After a turn of another writer ended: a takeover after
  // kWriterTurnTakeoverWait.
  void scheduleWriterTurnTakeover(const std::string& threadID);
  // (Re)starts the thread's bridge takeover: up to three checks whether the
  // other writer let go of the thread, taking its queue over when it did.
  void scheduleBridgeTakeover(const std::string& threadID);
  // (Re)starts the fallback start: after kFallbackQueueStartWait, the first
  // queued submission of a followed, idle thread is started.
  void scheduleFallbackQueueStart(const std::string& threadID);
  // After a turn of a followed thread ended: the queue is listed again, then
  // the thread is let go when nothing waits, else its fallback start is
  // scheduled.
  void scheduleQueueFollowUp(const std::string& threadID);
  // Whether another process holds the thread's writer lock.
  bool isWriterLockHeld(const std::string& threadID) const;

  // A turn runs: the thread's fallback start is no longer due.
  void cancelFallbackStart(const std::string& threadID);
  // The thread is forgotten: its timers end.
  void forget(const std::string& threadID);
  // Every thread's timers end.
  void clear();
  // Whether the thread's timer was scheduled and has not ended yet.
  bool isFallbackStartPending(const std::string& threadID) const { return isPending(fallbackStarts_, threadID); }
  bool isBridgeTakeoverPending(const std::string& threadID) const { return isPending(bridgeTakeovers_, threadID); }

 private:
  // The coroutines' bodies, each holding the queue weakly across its waits
  // (codex_submission_queue.cpp).
  struct Steps;
  // One submission to an existing thread (codex_submission_queue_submit.cpp).
  struct SubmitRun;

  CodexSubmissionQueue(EventLoop& loop, CodexThreadRegistry& threads, Link link);

  // The fallback start's body.
  Task<void> fallbackQueueStart(std::string threadID);
  void emit(CodexBrokerEvents::Event event) const { link_.emit(std::move(event)); }

  using Timers = std::unordered_map<std::string, TaskHandle>;
  static bool isPending(const Timers& timers, const std::string& threadID);
  // Cancels the thread's timer and keeps `next` in its place; ended ones
  // are dropped on the way, so the table holds live timers only.
  static void replace(Timers& timers, const std::string& threadID, std::optional<TaskHandle> next);

  EventLoop& loop_;
  CodexThreadRegistry& threads_;
  Link link_;
  Timers fallbackStarts_;
  Timers bridgeTakeovers_;
};

}  // namespace hx
