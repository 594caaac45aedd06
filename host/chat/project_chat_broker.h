#pragma once

// What the project-chat host asks of the Codex broker, behind an interface so
// that the host's rules are tested against a recording fake
// (tests/support/chat/fake_project_chat_broker.h) and the real broker is
// reached through HostCodexBrokerAdapter. Everything runs on the model loop.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/codex_model_config.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "host/codex/state/studio_catalog_project.h"
#include "platform/runtime/task.h"

namespace hx {

class ProjectChatBroker {
 public:
  using Event = HostCodexBroker::Event;
  using ActiveTurnSnapshot = HostCodexBroker::ActiveTurnSnapshot;
  using SubmitOutcome = HostCodexBroker::SubmitOutcome;
  // Codex's model settings and the configuration file they came from.
  using ModelConfigResult = CodexModelConfig::Loaded;

  // One message for a thread; none starts a new thread.
  struct Submission {
    std::optional<std::string> threadID;
    std::filesystem::path cwd;
    // The app-server's input items, unchanged.
    std::vector<Json> input;
    Uuid clientMessageID;
    // The name of a thread this submission starts.
    std::optional<std::string> threadName;
    std::optional<CodexConfigEdit> settingsEdit;
    std::optional<std::string> modelID;
  };

  // What attaching a thread reports: its settings and its server-side queue.
  struct OpenedThread {
    std::optional<ChatThreadLiveSettings> settings;
    std::vector<ChatQueuedSubmissionItem> queue;
  };

  virtual ~ProjectChatBroker() = default;

  // Where the broker's events go, on the model loop; set once by the chat
  // host right after it is made.
  virtual void setEventHandler(std::function<void(Event)> handler) = 0;
  // Drops the connection, the threads and every task of the broker.
  virtual void stop() = 0;
  // Live catalog updates on or off.
  virtual void setCatalogMonitoring(bool on) = 0;

  // One more hold on the thread (subscribing it, in `cwd` when given or as
  // remembered); an empty id is ignored.
  virtual void retainThread(const std::string& threadID, const std::optional<std::filesystem::path>& cwd) = 0;
  // One hold less; the last one unsubscribes the thread.
  virtual void releaseThread(const std::string& threadID) = 0;

  // The thread's settings; default settings for a thread the broker does not
  // know.
  virtual ChatThreadLiveSettings liveSettings(const std::string& threadID) const = 0;
  virtual std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const = 0;
  virtual std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const = 0;
  virtual std::vector<ChatApproval> pendingApprovalPrompts(const std::string& threadID) const = 0;
  // Answers a pending approval once; gives its thread, none when no such
  // approval waits.
  virtual std::optional<std::string> answerApproval(
      const Uuid& approvalID, const std::optional<std::string>& decision, std::optional<bool> accepted,
      const std::optional<std::map<std::string, std::string>>& answers) = 0;

  // Starts, steers or queues a turn with the message; throws what the
  // app-server or the launch threw.
  virtual Task<SubmitOutcome> submit(Submission submission) = 0;
  // More text for the running turn `turnID`; throws on failure.
  virtual Task<void> sendMessage(std::string threadID, std::optional<std::string> turnID, std::string text,
                                 Uuid clientMessageID) = 0;
  // Stops the running turn; throws on failure.
  virtual Task<void> interruptTurn(std::string threadID, std::optional<std::string> turnID) = 0;
  // Edits the thread's server-side queue; throws on failure.
  virtual Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest action) = 0;
  // Runs a chat command on the thread (none when the room has none); throws
  // on failure, results come as events.
  virtual Task<void> runCommand(std::optional<std::string> threadID, std::filesystem::path cwd,
                                ChatSlashActionRequest action, std::optional<std::string> modelID) = 0;
  // Attaches the thread in `cwd`; never fails.
  virtual Task<OpenedThread> openThread(std::string threadID, std::filesystem::path cwd) = 0;

  // --- Thread history ---------------------------------------------------------

  // The threads with a turn running now.
  virtual std::set<std::string> runningThreadIDs() const = 0;
  // The whole thread, every turn with its lines, through the broker's
  // connection; throws on failure or time-out.
  virtual Task<StudioCLIThreadSnapshot> readThreadHistory(std::string threadID, bool includeChanges) = 0;

  // Codex's model settings over the shared app-server: without an edit read,
  // with one validated, written and read back. None on a private app-server.
  // Throws StudioModelConfigError for a refused edit and
  // StudioModelConfigWriteUnconfirmed when it failed after the write was
  // sent.
  virtual Task<std::optional<ModelConfigResult>> loadModelConfig(std::optional<CodexConfigEdit> edit) = 0;
  // Applies a chat's settings edit to its thread, working in `folder`; gives
  // the thread's settings; throws on failure.
  virtual Task<ChatThreadLiveSettings> updateThreadSettings(std::string threadID, std::filesystem::path folder,
                                                            CodexConfigEdit edit,
                                                            std::optional<std::string> defaultModel) = 0;

  // Codex's projects in display order; never fails (without the app-server,
  // what Codex's state files hold, possibly nothing).
  virtual Task<std::vector<StudioCatalogProject>> listProjects() = 0;

  // --- Catalog sync and project thread lists --------------------------------
  using CatalogProjectInput = HostCodexBroker::CatalogProjectInput;
  using CatalogLoad = HostCodexBroker::CatalogLoad;
  using CatalogResult = HostCodexBroker::CatalogResult;
  // The projects (id, project) with their threads in the given order, the
  // running threads and, when `includeIndex`, every visible thread by id; a
  // failure when neither the app-server nor Codex's state files could list
  // threads.
  virtual Task<CatalogResult> loadCatalog(std::vector<CatalogProjectInput> projects, bool includeIndex) = 0;
  // The project's newest threads, at most `limit`, newest first; never fails
  // (empty when nothing could be read).
  virtual Task<std::vector<StudioCatalogThread>> loadProjectThreads(StudioCatalogProject project,
                                                                    std::int64_t limit) = 0;

  // --- Codex state monitoring and thread administration ---------------------
  // Connected to the shared app-server with catalog monitoring on: thread
  // changes then come as events.
  virtual bool isMonitoringSharedCatalog() const = 0;
  // Sets the thread's title in Codex (cut as devices see it); throws on
  // failure.
  virtual Task<void> renameThread(std::string threadID, std::string title) = 0;
  // Forgets the thread here, then archives it in Codex (a thread Codex does
  // not know counts as archived); throws on failure.
  virtual Task<void> archiveThread(std::string threadID) = 0;
  // The newest archived threads, at most `limit`; never fails.
  virtual Task<std::vector<ArchivedThreadSummary>> loadArchivedThreads(std::int64_t limit) = 0;
  // Brings an archived thread back; throws on failure.
  virtual Task<void> unarchiveThread(std::string threadID) = 0;
};

}  // namespace hx
