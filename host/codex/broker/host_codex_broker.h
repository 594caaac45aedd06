#pragma once

// The host's one long-lived client of the Codex app-server. The chat host
// makes it once, sets `onEvent` and drives it: it retains the threads rooms
// show, submits messages, answers approvals; everything it learns leaves it
// as an Event through `onEvent`.
//
// Composed of types that own one concern each and reach the broker only
// through the link it hands them: the connection to the app-server
// (CodexConnection), the threads it follows and their side chats
// (CodexThreadRegistry), the stream-delta buffer (CodexDeltaBuffer), the
// pending approvals (CodexApprovals), the retained and attached threads
// (CodexThreadRetention) and the catalog (CodexCatalog). Its operations for
// them forward.
//
// Confined to the model loop: every operation runs there, without locks.
// Tasks it starts hold it weakly and do nothing once it is gone. The
// concerns still inside the broker (the threads' subscriptions and tailing,
// notifications and the item stream, the submission queue, submissions,
// opening and chat commands) add their members in .cpp files of their own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/codex_item_normalizer.h"
#include "core/chat/codex_model_config.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_turn_trace.h"
#include "core/chat/codex_model_config.h"
#include "core/codec/uuid.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "host/codex/broker/codex_approvals.h"
#include "host/codex/broker/codex_broker_events.h"
#include "host/codex/broker/codex_catalog.h"
#include "host/codex/broker/codex_connection.h"
#include "host/codex/broker/codex_delta_buffer.h"
#include "host/codex/broker/codex_thread_registry.h"
#include "host/codex/broker/codex_thread_retention.h"
#include "host/codex/broker/codex_thread_state.h"
#include "host/codex/broker/insertion_ordered_map.h"
#include "host/codex/state/rollout_tail_watcher.h"
#include "host/codex/rpc/rpc_value.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "host/codex/cli/studio_turn_patch.h"
#include "platform/runtime/log.h"
#include "core/base/time.h"
#include "platform/runtime/task.h"

namespace hx {

class HostCodexBroker : public CodexBrokerEvents, public std::enable_shared_from_this<HostCodexBroker> {
 public:
  using Target = ChatStreamDeltaPayload::Target;

  static constexpr std::size_t kDeltaFlushThreshold = CodexDeltaBuffer::kFlushThreshold;
  static constexpr std::chrono::milliseconds kDeltaFlushDelay = CodexDeltaBuffer::kFlushDelay;

  // The events (TurnStarted, ..., and their variant Event) are those of
  // CodexBrokerEvents.

  // --- Per-thread state (codex_thread_state.h) ------------------------------

  using ItemMeta = CodexItemMeta;
  using StreamingAssistantEntry = CodexStreamingAssistantEntry;
  using SideChatState = CodexSideChatState;
  using ThreadState = CodexThreadState;
  using DeltaKey = CodexDeltaBuffer::Key;
  using PendingApprovalRecord = CodexApprovals::Record;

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

  using RPCThreadRecord = CodexCatalog::RPCThreadRecord;


  using ApprovalOptions = CodexApprovals::DecisionChoices;

  using ActiveTurnSnapshot = CodexThreadRegistry::ActiveTurnSnapshot;

  // --- Construction -----------------------------------------------------------

  struct Options {
    // The terminal helper the private app-server is started through; empty:
    // the installed HalvixTerminal.
    std::filesystem::path shellHelper;
    // Replaces the built-in connection strategy when set.
    std::function<Task<std::shared_ptr<CodexRPCTransport>>()> transportFactory;
    // A thread's rollout file, for tailing.
    std::function<std::optional<std::string>(const std::string& threadID)> rolloutPathResolver;
    // Whether another process (the Codex desktop app) holds the thread's
    // writer lock.
    std::function<bool(const std::string& threadID)> writerLockChecker;
    // Whether the Codex desktop app runs (it then owns the desktop control
    // socket); default: ProcDesktopApps.
    std::shared_ptr<CodexDesktopApps> desktopApps;
    // Keeps a turn's latest patch where history read later finds it; may
    // throw, which is ignored. Default: StudioTurnPatch::save in the user's
    // data folder.
    std::function<void(const std::string& threadID, const std::string& turnID, const StudioTurnPatch& patch)>
        saveTurnPatch;
  };

  static std::shared_ptr<HostCodexBroker> create(EventLoop& loop, Options options = {});
  ~HostCodexBroker();
  HostCodexBroker(const HostCodexBroker&) = delete;
  HostCodexBroker& operator=(const HostCodexBroker&) = delete;

  // Set by the chat host right after creation; runs on the model loop, in the
  // order events happen, after the state they report has been stored.
  std::function<void(Event)> onEvent;

  // Drops the connection, every thread, approval and buffered delta, and
  // every task, without an event. An operation needing the app-server
  // afterwards connects afresh.
  void stop();

  // --- Connection (CodexConnection) ------------------------------------------

  static constexpr std::chrono::seconds kInitializeLimit = CodexConnection::kInitializeLimit;

  // The live transport (see CodexConnection::ensure).
  Task<std::shared_ptr<CodexRPCTransport>> ensureConnection() { return connection_->ensure(); }
  // Codex's model settings over the shared app-server: without an edit the
  // summary; with one, validated, written, read back and verified (see
  // CodexModelConfig::load), with the configuration file. On a private
  // app-server nothing and no call: the settings there would not be the
  // user's. A failure after the write was sent (other than a refusal) is
  // thrown as StudioModelConfigWriteUnconfirmed.
  Task<std::optional<CodexModelConfig::Loaded>> loadModelConfig(std::optional<CodexConfigEdit> edit);
  // The chat host wants live catalog updates (on) or no longer (off, which
  // keeps the connection and the retained threads).
  void setCatalogMonitoring(bool on);
  // Where the transport's messages arrive, one loop job each.
  void handleNotification(const std::string& method, const RPCObject& params);
  // Its handlers, one per method family; declared in
  // host_codex_broker_notifications.h for the broker's own files.
  struct NotificationMapping;
  void handleServerRequest(const RPCValue& id, const std::string& method, const RPCObject& params);
  const std::shared_ptr<CodexRPCTransport>& connection() const { return connection_->current(); }

  // --- Queries (CodexThreadRegistry) -----------------------------------------

  ThreadState& threadState(const std::string& threadID, const std::optional<std::string>& cwd = std::nullopt) {
    return threads_.state(threadID, cwd);
  }
  std::set<std::string> runningThreadIDs() const { return threads_.runningThreadIDs(); }
  std::optional<ChatThreadLiveSettings> liveSettings(const std::string& threadID) const {
    return threads_.liveSettings(threadID);
  }
  std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const {
    return threads_.visibleQueue(threadID);
  }
  std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const {
    return threads_.activeTurnSnapshot(threadID);
  }
  std::vector<ChatApproval> pendingApprovalPrompts(const std::string& threadID) const {
    return approvals_.prompts(threadID);
  }
  bool isMonitoringSharedCatalog() const;

  // --- Stream deltas and traces -----------------------------------------------

  // Buffers streamed text per (thread, turn, item, target); flushed at
  // kDeltaFlushThreshold bytes or kDeltaFlushDelay after the burst began.
  void bufferDelta(const std::string& threadID, const std::string& turnID, const std::string& itemID, Target target,
                   std::string_view delta);
  // One streamDelta (or sideReply) per buffered key: of one thread, or of all.
  void flushDeltas(const std::optional<std::string>& threadID);
  // The turn's open trace segment, opened (with the turn's next sequence
  // number) when there is none.
  ChatTurnTrace& currentTrace(ThreadState& state, const std::string& turnID, std::optional<std::int64_t> startedAtMs) {
    return state.currentTrace(turnID, startedAtMs);
  }
  // Closes the turn's open segment: one with steps is finished, archived and
  // returned; one without is dropped.
  std::optional<ChatTurnTrace> archiveTrace(const std::string& turnID, ThreadState& state, std::int64_t completedAtMs) {
    return state.archiveTrace(turnID, completedAtMs);
  }

  // --- Approvals (CodexApprovals) -------------------------------------------

  void closePendingApprovals(const std::string& threadID, const std::optional<std::string>& turnID,
                             const std::optional<std::string>& itemID) {
    approvals_.close(threadID, turnID, itemID);
  }
  // A device's answer (see CodexApprovals::answer).
  std::optional<std::string> answerApproval(const Uuid& approvalID, const std::optional<std::string>& decision,
                                            std::optional<bool> accepted,
                                            const std::optional<std::map<std::string, std::string>>& answers);
  static ApprovalOptions approvalOptions(const Json* availableDecisions) {
    return CodexApprovals::decisionChoices(availableDecisions);
  }
  static std::vector<ChatApproval::ChoiceOption> enumChoices(const std::vector<std::string>& values,
                                                             const std::vector<std::string>& names) {
    return CodexApprovals::enumChoices(values, names);
  }
  PendingApprovalRecord* findPendingApproval(const std::string& rpcKey) { return approvals_.find(rpcKey); }

  // --- Threads: retention, subscription, tailing, rename, archive ---------------
  // (host_codex_broker_threads.cpp)

  // A room shows the thread: counted; on the shared app-server the broker
  // subscribes to it (a task, so this returns at once). `cwd` is kept for
  // re-subscribing after a reconnect.
  void retainThread(const std::string& threadID, const std::optional<std::string>& cwd = std::nullopt);
  // The inverse; the last release unsubscribes on the shared app-server,
  // unless a turn runs or submissions are queued.
  void releaseThread(const std::string& threadID);
  bool isRetained(const std::string& threadID) const { return retention_.isRetained(threadID); }
  // Ends the subscription of a thread no one here needs live any more; a
  // running turn keeps it. On a private app-server the thread is then tailed.
  Task<void> unsubscribeThread(std::string threadID);
  // Subscribes the running threads the shared app-server has loaded (the
  // first 32 it lists), for catalog monitoring. Never throws (but for
  // cancellation).
  Task<void> attachLoadedThreads();
  // Follows the thread through its rollout file (events reach
  // handleRolloutEvent on the loop); nothing when it is followed already or
  // has no rollout file.
  void startRolloutWatcher(const std::string& threadID);
  // Stops the thread's rollout watcher; an unknown thread stays unknown.
  void stopRolloutWatcher(const std::string& threadID);
  // One event of a tailed thread's rollout file, applied like the live
  // notifications (host_codex_broker_rollout.cpp).
  void handleRolloutEvent(const RolloutTailWatcher::Event& event, const std::string& threadID);
  // Renames the thread on the app-server: trimmed, at most 60 characters as
  // the user sees them; a blank title sends nothing. Throws the connection's
  // or the app-server's error.
  Task<void> renameThread(std::string threadID, std::string title);
  // Forgets the thread here (state, retain count, watcher, approvals, each
  // approval with approvalClosed) before anything is sent, then interrupts
  // and unsubscribes it when subscribed and archives it ("thread/delete" on
  // a server without "thread/archive"). A thread the server does not know
  // counts as archived. Throws the connection's or the app-server's error.
  Task<void> archiveThread(std::string threadID);
  // Threads subscribed on the shared app-server on another client's behalf.
  const std::unordered_set<std::string>& externalAttachedThreadIDs() const { return retention_.external(); }
  // How many times the thread is retained (0: not).
  std::int64_t retainCount(const std::string& threadID) const { return retention_.count(threadID); }

  // --- Turns ------------------------------------------------------------------

  // Records that a turn of the thread runs (its sequence, segment and start
  // time are kept when already known) and emits turnStarted. Cancels a
  // pending fallback start of the thread's queue.
  void beginTurn(const std::string& threadID, const std::string& turnID, const std::optional<Uuid>& clientMessageID);

  // --- Readers of Codex's answers (CodexAnswerReaders) ----------------------

  static ChatThreadLiveSettings parseLiveSettings(const Json& response, ChatThreadLiveSettings base,
                                                  const std::optional<std::string>& fallbackCwd,
                                                  const std::optional<std::string>& ownerKind) {
    return CodexAnswerReaders::parseLiveSettings(response, std::move(base), fallbackCwd, ownerKind);
  }
  static void applyConfigEdit(const std::optional<CodexConfigEdit>& edit, ChatThreadLiveSettings& settings) {
    CodexAnswerReaders::applyConfigEdit(edit, settings);
  }
  static std::optional<Json> sandboxPolicy(const std::string& accessID, const std::string& workingFolder) {
    return CodexAnswerReaders::sandboxPolicy(accessID, workingFolder);
  }
  static std::string inputDisplayText(const Json* input) { return CodexAnswerReaders::inputDisplayText(input); }
  static std::optional<std::string> resolveProjectID(const RPCThreadRecord& record,
                                                     const DesktopProjectAssignments& assignments,
                                                     const std::map<std::string, std::string>& catalogIDs,
                                                     const std::map<std::string, std::string>& folders) {
    return CodexCatalog::resolveProjectID(record, assignments, catalogIDs, folders);
  }
  static Task<std::optional<std::string>> fetchRunningTurnID(std::string threadID,
                                                             std::shared_ptr<CodexRPCTransport> transport) {
    return CodexAnswerReaders::fetchRunningTurnID(std::move(threadID), std::move(transport));
  }

  // --- Submission queue and thread settings ----------------------------------
  // (host_codex_broker_queue.cpp, host_codex_broker_settings.cpp)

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

  // Puts a message on the thread's server-side queue ("thread/queue/add") and
  // records that this host sent it; the owner kind "desktop" also marks the
  // thread as not followed. Only the add's failure is thrown, before any
  // change. The outcome is `queued`.
  Task<SubmitOutcome> enqueueSubmission(std::shared_ptr<CodexRPCTransport> connection, std::string threadID,
                                        std::string folder, Json input, Uuid clientMessageID, std::string ownerKind);
  // The same for a thread another client writes: the message counts as sent
  // (its item stays hidden from devices), the rollout watcher follows the
  // other writer and a bridge takeover is scheduled.
  Task<SubmitOutcome> enqueueForDesktopWriter(std::shared_ptr<CodexRPCTransport> connection, std::string threadID,
                                              std::string folder, Json input, Uuid clientMessageID);
  // Lists the server's queue into the thread's state and emits queueUpdated
  // with the visible queue; any failure leaves everything as it was.
  Task<void> refreshQueue(std::string threadID);
  // A device's queue edit; a request without what its action needs is
  // ignored. Throws the connection's or the edit call's failure.
  Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest request);
  // Resumes a thread another writer let go of and starts its first queued
  // submission; `wait` (zero: none) passes first. Never throws.
  Task<void> takeOverQueue(std::string threadID, Seconds wait);
  // (Re)starts the fallback start: after kFallbackQueueStartWait, the first
  // queued submission of a followed, idle thread is started.
  void scheduleFallbackQueueStart(const std::string& threadID);
  // Whether another process holds the thread's writer lock: the injected
  // checker, else the Codex state catalog of the default home.
  bool isWriterLockHeld(const std::string& threadID) const;

  // Changes the settings of a live thread ("thread/settings/update"),
  // subscribing it for the moment when this connection does not follow it.
  // Gives the stored settings with the edit on top; throws the connection's
  // or the update's failure.
  Task<ChatThreadLiveSettings> updateThreadSettings(std::string threadID, std::string folder, CodexConfigEdit edit,
                                                    std::optional<std::string> defaultModel);

  // --- Item stream and turn traces (host_codex_broker_items.cpp) -------------

  // Positive times up to this are seconds, larger ones milliseconds.
  static constexpr std::int64_t kSecondsLimit = 100'000'000'000;
  // Client ids of submitted messages remembered per thread (a queued message
  // starts in a later turn and must still not be echoed).
  static constexpr std::size_t kSubmittedClientIDLimit = 1024;

  // "item/started": assistant text closes the open segment and takes its
  // sequence number; a step joins the open segment; another client's user
  // message is echoed once.
  void handleItemStarted(const std::string& threadID, const std::string& turnID, const Json& item,
                         std::int64_t startedAtMs);
  // "item/completed": the item's approvals are withdrawn; a message is final
  // (assistantFinal, or the side chat's answer); a step is updated.
  void handleItemCompleted(const std::string& threadID, const std::string& turnID, const Json& item,
                           std::optional<std::int64_t> startedAtMs, std::int64_t completedAtMs);
  // Removes the turn's segments (and its per-item bookkeeping) from the
  // state and merges them; none when no segment holds a step.
  std::optional<ChatTurnTrace> finalizeTurnTraces(ThreadState& state, const std::string& turnID,
                                                  const std::string& status, std::int64_t completedAtMs) {
    return state.finalizeTurnTraces(turnID, turnTraceStatus(status), completedAtMs);
  }
  static ChatTraceStepStatus turnTraceStatus(std::string_view status);
  // A hook step's status: running until its completion, then by `status`
  // (lower case).
  static ChatTraceStepStatus traceStepStatus(bool isCompleted, std::string_view status);
  // Codex's seconds or milliseconds as milliseconds; now for none, 0 or less.
  std::int64_t normalizeTimestampMs(std::optional<std::int64_t> value) const;
  // Remembers a client id this host submitted, keeping the newest
  // kSubmittedClientIDLimit.
  static void rememberSubmittedClientID(ThreadState& state, const Uuid& clientMessageID);

  // --- Message submission (host_codex_broker_submit.cpp) ---------------------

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
  Task<SubmitOutcome> submit(std::optional<std::string> threadID, std::string folder, Json input,
                             Uuid clientMessageID, std::optional<std::string> title,
                             std::optional<CodexConfigEdit> edit, std::optional<std::string> defaultModel);

  // --- Catalog: projects, threads, archived threads (CodexCatalog) ----------

  using CatalogProjectInput = CodexCatalog::CatalogProjectInput;
  using CatalogLoad = CodexCatalog::CatalogLoad;
  using CatalogResult = CodexCatalog::CatalogResult;

  Task<std::vector<StudioCatalogProject>> listProjects() { return catalog_->listProjects(); }
  Task<std::vector<RPCThreadRecord>> listThreads(bool archived,
                                                 std::int64_t limit = CodexCatalog::kCatalogThreadLimit) {
    return catalog_->listThreads(archived, limit);
  }
  Task<CatalogResult> loadCatalog(std::vector<CatalogProjectInput> projects, bool includeIndex) {
    return catalog_->loadCatalog(std::move(projects), includeIndex);
  }
  Task<std::vector<StudioCatalogThread>> loadProjectThreads(StudioCatalogProject project, std::int64_t limit = 20) {
    return catalog_->loadProjectThreads(std::move(project), limit);
  }
  Task<std::vector<ArchivedThreadSummary>> loadArchivedThreads(std::int64_t limit = 50) {
    return catalog_->loadArchivedThreads(limit);
  }
  // Emits catalogChanged once the thread is back.
  Task<void> unarchiveThread(std::string threadID) { return catalog_->unarchiveThread(std::move(threadID)); }
  static std::optional<RPCThreadRecord> threadRecord(const Json& entry, const std::set<std::string>& running) {
    return CodexCatalog::threadRecord(entry, running);
  }
  static void sortInThreadOrder(std::vector<RPCThreadRecord>& records) { CodexCatalog::sortInThreadOrder(records); }
  std::optional<bool> supportsProjectListRPC() const { return catalog_->supportsProjectListRPC(); }
  std::optional<bool> supportsThreadListRPC() const { return catalog_->supportsThreadListRPC(); }

  // --- Opening, sending, interrupting, history; chat commands -----------------
  // (host_codex_broker_open.cpp, host_codex_broker_commands.cpp)

  // A history read gives up after this, even when Codex answers later.
  static constexpr std::chrono::seconds kHistoryReadLimit{15};

  // What a room shows of a thread when it opens.
  struct OpenedThread {
    // Absent only when the thread is not in `threads`.
    std::optional<ChatThreadLiveSettings> settings;
    std::vector<ChatQueuedSubmissionItem> queue;
  };

  // Attaches a thread a room opens: lists its queue, follows it (subscribed
  // on the shared app-server, else through its rollout file), learns its
  // running turn and goal. Never throws (but for cancellation).
  Task<OpenedThread> openThread(std::string threadID, std::string folder);
  // A plain text for the thread through submit; a turn id the device
  // believes runs is steered when the broker knows none. Throws the
  // connection's and the submission's errors.
  Task<void> sendMessage(std::string threadID, std::optional<std::string> turnID, std::string text,
                         Uuid clientMessageID);
  // Stops the given turn, else the one the broker records, else the one
  // Codex reports running; sends nothing when none runs (Codex refuses an
  // interrupt without a turn). Throws the connection's or Codex's error.
  Task<void> interruptTurn(std::string threadID, std::optional<std::string> turnID);
  // The whole thread with its turns as a snapshot, built off the loop.
  // Throws StudioCLIError -1 "Timed out reading chat history" after
  // kHistoryReadLimit (a later answer is dropped), the connection's or the
  // read's error, or fileReadCorruptFile for an answer without a thread.
  Task<StudioCLIThreadSnapshot> readThreadHistory(std::string threadID, bool includeChanges);
  // A device's chat command for the room's thread (none: the room has no
  // thread yet) in `folder`. Success shows in events (notice,
  // settingsUpdated, threadBound, sideReply); failure is thrown, as a
  // StudioCLIError -1 with the user's text or the error Codex gave.
  Task<void> runCommand(std::optional<std::string> threadID, std::string folder, ChatSlashActionRequest request,
                        std::optional<std::string> defaultModel);

  // --- State other areas of the broker read and write ------------------------
  // (kept public to them and to tests; the chat host uses the operations)

  EventLoop& loop() const { return loop_; }
  const Options& options() const { return options_; }
  const CodexThreadRegistry::Threads& threads() const { return threads_.all(); }
  CodexApprovals::Records& pendingApprovals() { return approvals_.records(); }
  CodexThreadRegistry::SideChats& sideChats() { return threads_.sideChats(); }
  std::size_t pendingDeltaBytes() const { return deltas_.pendingBytes(); }
  const std::vector<DeltaKey>& deltaOrder() const { return deltas_.order(); }
  bool isStopped() const { return connection_->isStopped(); }

  // Now, in milliseconds since 1970, on the loop's calendar clock.
  std::int64_t nowMs() const;

 private:
  // Tests hand the broker a transport of theirs.
  friend struct HostCodexBrokerTestAccess;

  HostCodexBroker(EventLoop& loop, Options options);

  void emit(Event event);

  // Subscriptions (host_codex_broker_threads.cpp): a retained thread on the
  // shared app-server ("thread/resume"); one another process writes becomes
  // desktop-owned and tailed. Never throws (but for cancellation).
  Task<void> subscribeRetainedThreadIfShared(std::string threadID, std::optional<std::string> cwd);
  // Subscribes a thread that another client runs on the shared app-server,
  // on its behalf. Never throws (but for cancellation).
  Task<void> subscribeExternalThreadIfShared(std::string threadID, std::optional<std::string> cwd);
  // The queue's timers and follow-ups (host_codex_broker_queue.cpp,
  // host_codex_broker_items.cpp): the thread's bridge takeover, (re)started:
  // up to three checks whether the other writer let go of the thread, taking
  // its queue over when it did.
  void scheduleBridgeTakeover(const std::string& threadID);
  // The fallback start's body.
  Task<void> fallbackQueueStart(std::string threadID);
  // After a turn of a followed thread ended: the queue is listed again, then
  // the thread is let go when nothing waits, else its fallback start is
  // scheduled.
  void scheduleQueueFollowUp(const std::string& threadID);
  // After a side chat's turn: its thread is unsubscribed on the connection.
  void scheduleSideChatUnsubscribe(const std::string& sideThreadID);
  // What a lost connection means for the threads, side chats and approvals
  // (host_codex_broker_connection.cpp).
  void handleConnectionLost();
  // After a reconnect: the retained threads are subscribed again, then the
  // loaded ones attached while the catalog is monitored.
  static Task<void> resubscribeAfterReconnect(std::weak_ptr<HostCodexBroker> broker);
  // The thread's rollout file: the injected resolver's, else Codex's own record.
  std::optional<std::string> rolloutPath(const std::string& threadID) const;
  static std::int64_t takeNextSequence(ThreadState& state, const std::string& turnID) {
    return state.takeNextSequence(turnID);
  }
  // One submission to an existing thread (host_codex_broker_submit.cpp).
  struct SubmitRun;
  // The item stream's pieces (host_codex_broker_items.cpp).
  void echoUserMessage(const std::string& threadID, const std::string& turnID,
                       const CodexItemNormalizer::UserMessage& message);
  void addSideChatStep(const std::string& threadID, const std::string& turnID, ChatTraceStep step,
                       std::int64_t startedAtMs);
  void emitSideReply(const SideChatState& side);
  void flushSideChatKey(SideChatState& side, const DeltaKey& key, std::string text);
  void flushThreadKey(const DeltaKey& key, std::string text);

  EventLoop& loop_;
  Logger log_{"codex-broker"};
  Options options_;

  // Made in create(): its link holds the broker weakly.
  std::shared_ptr<CodexConnection> connection_;
  std::optional<TaskHandle> catalogMonitoringTask_;
  bool isMonitoringCatalog_ = false;

  // The threads by id and the side chats.
  CodexThreadRegistry threads_;
  CodexThreadRetention retention_;

  // Flushed texts go to flushSideChatKey or flushThreadKey.
  CodexDeltaBuffer deltas_;
  // Server requests waiting for the user; their events leave through emit.
  CodexApprovals approvals_;
  // Made in create(): its link holds the broker weakly.
  std::shared_ptr<CodexCatalog> catalog_;
};

}  // namespace hx
