#pragma once

// The host's one long-lived client of the Codex app-server. The chat host
// makes it once, sets `onEvent` and drives it: it retains the threads rooms
// show, submits messages, answers approvals; everything it learns leaves it
// as an Event through `onEvent`.
//
// Composed of types that own one concern each and reach the broker only
// through the link it hands them: the connection to the app-server
// (CodexConnection), the threads it follows and their side chats
// (CodexThreadRegistry), the items and streamed text of running turns
// (CodexItemStream), submissions and the server-side queue
// (CodexSubmissionQueue), the pending approvals (CodexApprovals), the
// retained and attached threads (CodexThreadRetention), how each thread is
// followed: subscribed or tailed (CodexThreadSubscriptions), and the catalog
// (CodexCatalog). Its operations for them forward.
//
// Confined to the model loop: every operation runs there, without locks.
// Tasks it starts hold it weakly and do nothing once it is gone. The
// concerns still inside the broker (notifications, opening and chat
// commands) add their members in .cpp files of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/codex_model_config.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "host/codex/broker/codex_approvals.h"
#include "host/codex/broker/codex_broker_events.h"
#include "host/codex/broker/codex_catalog.h"
#include "host/codex/broker/codex_connection.h"
#include "host/codex/broker/codex_delta_buffer.h"
#include "host/codex/broker/codex_item_stream.h"
#include "host/codex/broker/codex_submission_queue.h"
#include "host/codex/broker/codex_thread_registry.h"
#include "host/codex/broker/codex_thread_retention.h"
#include "host/codex/broker/codex_thread_state.h"
#include "host/codex/broker/codex_thread_subscriptions.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "host/codex/cli/studio_turn_patch.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/rpc/rpc_value.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/log.h"
#include "platform/runtime/task.h"

namespace hx {

class HostCodexBroker : public CodexBrokerEvents, public std::enable_shared_from_this<HostCodexBroker> {
 public:
  using Target = ChatStreamDeltaPayload::Target;

  static constexpr std::chrono::milliseconds kDeltaFlushDelay = CodexDeltaBuffer::kFlushDelay;

  // The events (TurnStarted, ..., and their variant Event) are those of
  // CodexBrokerEvents.

  // --- The parts' types, named as the broker's --------------------------------

  using ItemMeta = CodexItemMeta;
  using StreamingAssistantEntry = CodexStreamingAssistantEntry;
  using SideChatState = CodexSideChatState;
  using ThreadState = CodexThreadState;
  using PendingApprovalRecord = CodexApprovals::Record;
  using SubmitOutcome = CodexSubmissionQueue::SubmitOutcome;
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

  // --- Queries (CodexThreadRegistry) -----------------------------------------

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

  // --- Stream deltas (CodexItemStream) ---------------------------------------

  // Buffers streamed text (see CodexItemStream::bufferDelta).
  void bufferDelta(const std::string& threadID, const std::string& turnID, const std::string& itemID, Target target,
                   std::string_view delta) {
    items_.bufferDelta(threadID, turnID, itemID, target, delta);
  }
  // One streamDelta (or sideReply) per buffered key: of one thread, or of all.
  void flushDeltas(const std::optional<std::string>& threadID) { items_.flushDeltas(threadID); }

  // --- Approvals (CodexApprovals) -------------------------------------------

  // A device's answer (see CodexApprovals::answer).
  std::optional<std::string> answerApproval(const Uuid& approvalID, const std::optional<std::string>& decision,
                                            std::optional<bool> accepted,
                                            const std::optional<std::map<std::string, std::string>>& answers);
  // --- Threads: retention, rename, archive -----------------------------------
  // (host_codex_broker_threads.cpp)

  // A room shows the thread: counted; on the shared app-server the broker
  // subscribes to it (a task, so this returns at once). `cwd` is kept for
  // re-subscribing after a reconnect.
  void retainThread(const std::string& threadID, const std::optional<std::string>& cwd = std::nullopt);
  // The inverse; the last release unsubscribes on the shared app-server,
  // unless a turn runs or submissions are queued.
  void releaseThread(const std::string& threadID);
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

  // --- Submission queue and thread settings ----------------------------------
  // (CodexSubmissionQueue, host_codex_broker_settings.cpp)

  // A device's queue edit (see CodexSubmissionQueue::performQueueAction).
  Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest request) {
    return queue_->performQueueAction(std::move(threadID), std::move(request));
  }

  // Changes the settings of a live thread ("thread/settings/update"),
  // subscribing it for the moment when this connection does not follow it.
  // Gives the stored settings with the edit on top; throws the connection's
  // or the update's failure.
  Task<ChatThreadLiveSettings> updateThreadSettings(std::string threadID, std::string folder, CodexConfigEdit edit,
                                                    std::optional<std::string> defaultModel);

  // --- Message submission (CodexSubmissionQueue) ----------------------------

  // A user's message into Codex (see CodexSubmissionQueue::submit).
  Task<SubmitOutcome> submit(std::optional<std::string> threadID, std::string folder, Json input, Uuid clientMessageID,
                             std::optional<std::string> title, std::optional<CodexConfigEdit> edit,
                             std::optional<std::string> defaultModel) {
    return queue_->submit(std::move(threadID), std::move(folder), std::move(input), clientMessageID, std::move(title),
                          std::move(edit), std::move(defaultModel));
  }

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

  // --- What the chat host reads ------------------------------------------------

  const CodexThreadRegistry::Threads& threads() const { return threads_.all(); }

 private:
  // Tests hand the broker a transport of theirs and reach its parts and
  // inner operations.
  friend struct HostCodexBrokerTestAccess;

  HostCodexBroker(EventLoop& loop, Options options);

  void emit(Event event);
  // Server requests go to the approvals.
  void handleServerRequest(const RPCValue& id, const std::string& method, const RPCObject& params);
  const std::shared_ptr<CodexRPCTransport>& connection() const { return connection_->current(); }

  ThreadState& threadState(const std::string& threadID, const std::optional<std::string>& cwd = std::nullopt) {
    return threads_.state(threadID, cwd);
  }

  // Records that a turn of the thread runs (its sequence, segment and start
  // time are kept when already known) and emits turnStarted. Cancels a
  // pending fallback start of the thread's queue.
  void beginTurn(const std::string& threadID, const std::string& turnID, const std::optional<Uuid>& clientMessageID);

  std::int64_t nowMs() const { return items_.nowMs(); }
  void closePendingApprovals(const std::string& threadID, const std::optional<std::string>& turnID,
                             const std::optional<std::string>& itemID) {
    approvals_.close(threadID, turnID, itemID);
  }

  // What a lost connection means for the threads, side chats and approvals
  // (host_codex_broker_connection.cpp).
  void handleConnectionLost();
  // After a reconnect: the retained threads are subscribed again, then the
  // loaded ones attached while the catalog is monitored.
  static Task<void> resubscribeAfterReconnect(std::weak_ptr<HostCodexBroker> broker);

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

  // Items and streamed text into events; owns the delta buffer.
  CodexItemStream items_;
  // Server requests waiting for the user; their events leave through emit.
  CodexApprovals approvals_;
  // Made in create(): its link holds the broker weakly.
  std::shared_ptr<CodexCatalog> catalog_;
  // Made in create(), on threads_: its link holds the broker weakly.
  std::shared_ptr<CodexSubmissionQueue> queue_;
  // Made in create(), on threads_, retention_ and items_: its link holds the
  // broker weakly.
  std::shared_ptr<CodexThreadSubscriptions> subscriptions_;
};

}  // namespace hx
