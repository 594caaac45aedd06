#pragma once

// The host side of project chat: for each paired device its "chat" relay
// session and the chat peer channel negotiated over it, the open rooms and
// the Codex threads they hold in the broker, the queues of packets a device
// must acknowledge, and the Codex project catalog the devices see.
//
// Lives on the model loop in a shared_ptr. Callbacks it installs on sessions,
// channels, the broker and the file-transfer host, and the tasks it starts,
// hold it weakly and look again after every wait. A session or channel is
// "current" only while it is the very object filed for its device in
// sessions() / peerChannels(); callbacks of any other do nothing.
//
// The operations of the host are spread over .cpp files by concern: state
// and device lifecycle, peer channels, packet delivery, the catalog.

#include <compare>
#include <cstddef>
#include <deque>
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

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/codex_model_config.h"
#include "core/codec/uuid.h"
#include "core/protocol/chat_channel_signal.h"
#include "host/chat/chat_attachment_message.h"
#include "host/chat/chat_voice_calls.h"
#include "host/chat/chat_workspace_requests.h"
#include "host/chat/project_chat_broker.h"
#include "host/codex/cli/studio_chat_attachments.h"
#include "host/codex/cli/studio_chat_shell.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "host/codex/state/studio_catalog_project.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "host/git/studio_git_service.h"
#include "host/relay/file_transfer_host.h"
#include "host/relay/project_chat_host.h"
#include "platform/filewatch/file_watch.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"

namespace hx::chat {

// One open chat of one project.
struct ActiveRoom {
  // Chosen by the device that opened it.
  Uuid id;
  // Key of the project in the catalog.
  std::string project;
  std::string name;
  std::set<std::string> members;
  // The Codex thread; none or empty: not bound yet.
  std::optional<std::string> thread;
  // Takes the place of the project folder (a worktree the chat moved to).
  std::optional<std::filesystem::path> cwdOverride;
  // Settings still to be applied to the room's thread.
  std::optional<CodexConfigEdit> pendingSettingsEdit;

  bool hasThread() const { return thread && !thread->empty(); }
  friend bool operator==(const ActiveRoom&, const ActiveRoom&) = default;
};

// The key of one chat shell: the device and, for a terminal window, its id.
struct ShellKey {
  std::string device;
  std::optional<Uuid> window;
  friend bool operator==(const ShellKey&, const ShellKey&) = default;
  friend bool operator<(const ShellKey& a, const ShellKey& b) {
    if (a.device != b.device) return a.device < b.device;
    if (a.window.has_value() != b.window.has_value()) return !a.window.has_value();
    return a.window && *a.window < *b.window;
  }
};

// The host is its own workspace side (ChatWorkspaceRequests) unless one is
// given in Options; the dispatcher reaches both the same way.
class ProjectChatHost final : public hx::ProjectChatHost,
                              public ChatWorkspaceRequests,
                              public std::enable_shared_from_this<ProjectChatHost> {
 public:
  // An encoded packet up to this size goes onto the channel within send().
  static constexpr std::size_t immediateSendBytes = 49152;
  // No encoded packet above this size is ever put on a channel.
  static constexpr std::size_t maxPacketBytes = 16777216;
  // Unacknowledged packets kept per device, and handled request ids kept.
  static constexpr std::size_t maxPendingDeliveries = 64;
  static constexpr std::size_t maxProcessedRequests = 256;
  // How long a connected call outlives its device's lost relay session.
  static constexpr Seconds callReconnectGrace{18};
  static constexpr std::string_view tooLargeToSync = "Project too large to sync.";

  struct Options {
    // The process's one WebRTC factory, which every chat peer channel uses.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // The terminal helper of chat shells and of Codex; default: the installed
    // HalvixTerminal.
    std::optional<std::filesystem::path> shellHelper;
    // Default: the real broker, made with the shell helper.
    std::shared_ptr<ProjectChatBroker> broker;
    // Default: no voice calls.
    std::shared_ptr<ChatVoiceCalls> voice;
    // Where Codex keeps its state; default StudioCodexCatalog::defaultHome().
    std::optional<std::filesystem::path> codexHome;
    // Catalog, thread administration, tools and worktrees; default: the
    // host's own.
    std::shared_ptr<ChatWorkspaceRequests> workspace;
    // Finds the Codex command-line tool; default: the preferred installed one.
    std::function<std::optional<std::string>()> codexCLIPath;
    // Where the attachments devices sent are registered; default: the
    // user's folders.
    std::optional<StudioChatAttachments> attachments;
    // The user's home folder, shown as "~" in texts naming the downloads
    // folder; default: $HOME, else the password database's.
    std::optional<std::filesystem::path> home;
  };

  // The longest message text accepted from a device, in UTF-8 bytes.
  static constexpr std::size_t maxTextBytes = 16000;

  static std::shared_ptr<ProjectChatHost> create(EventLoop& loop, Options options);
  ~ProjectChatHost() override;
  ProjectChatHost(const ProjectChatHost&) = delete;
  ProjectChatHost& operator=(const ProjectChatHost&) = delete;

  // --- What the relay service drives -----------------------------------------

  void setIceProvider(IceProvider provider) override;
  void bindFileTransfer(FileTransferHost& files) override;
  void bindTransport(std::weak_ptr<RelayTransport> transport) override;
  void setPairedDevices(const std::vector<RelayDevice>& devices) override;
  void forgetDevice(const std::string& deviceID) override;
  void adoptSession(std::shared_ptr<RelaySession> session, const std::string& deviceID) override;
  void handleDeviceDisconnect(const std::string& deviceID) override;
  void closeAllSessions() override;
  void stop() override;
  // Ends every call and chat channel. Told, each device first gets its
  // channel's "close" over the relay, and so reconnects on its own back-off
  // instead of showing "Connected" until its silence limit.
  void endAllSessions(bool tellDevices);

  // --- Devices and rooms -----------------------------------------------------

  // Takes the device out of the workspace devices; the last one leaving
  // stops the configuration monitor, the Codex state watches and the
  // broker's catalog monitoring.
  void removeWorkspaceDevice(const std::string& deviceID);
  void stopCodexStateMonitors();
  // Holds one broker retain per room bound to a thread with at least one
  // member whose channel is open, and no other.
  void reconcileRetainedThreads();
  // Every change of the rooms goes through here; the retains follow it.
  void changeRooms(const std::function<void(std::map<Uuid, ActiveRoom>&)>& change);
  // Joins the device to the room, binding a thread or renaming it on the
  // way; makes the room when it does not exist and the project is in the
  // catalog. None when the room belongs to another project or thread, or
  // cannot be made.
  std::optional<ActiveRoom> joinOrCreateRoom(const Uuid& roomID, const std::optional<std::string>& project,
                                             const std::optional<std::string>& thread, const std::string& deviceID,
                                             const std::optional<std::string>& name);
  std::optional<ChatCall> activeCall(const Uuid& roomID) const;
  // Ends the call (and its disconnect deadline) with the reason.
  void endCall(const Uuid& callID, const std::string& reason);

  // --- Catalog ---------------------------------------------------------------

  // The id devices know a project folder by: standard base64 of the SHA-256
  // of its standardized path.
  static std::string projectID(const std::filesystem::path& directory);
  // Replaces the catalog (the first project of each id wins); true when the
  // order of ids changed.
  bool rebuildCatalog(const std::vector<StudioCatalogProject>& projects);
  // Rebuilds the catalog from Codex's state files; a failed read keeps it.
  void reloadCatalogFromCodexState();
  // The project whose standardized folder is `directory`.
  std::optional<std::pair<std::string, StudioCatalogProject>> catalogEntry(const std::string& directory) const;

  // --- Packets to devices ----------------------------------------------------

  // Puts the packet on the device's current open channel: at once up to
  // immediateSendBytes (unless earlier packets still wait), else behind them
  // once the channel has buffer space; never above maxPacketBytes (an
  // oversized "syncCatalog" is answered with an "error" instead).
  void send(const ChatPacket& packet, const std::string& deviceID);
  // The send itself of the packet's JSON text (made once for a packet that
  // goes to many devices), on the device's current channel, known to be open.
  void sendOn(const std::shared_ptr<ChatPeerChannel>& channel, const ChatPacket& packet, const std::string& text,
              const std::string& deviceID);
  // Queues the packet until the device acknowledges it, and sends it now
  // when the channel is open (as `encoded` when given: the packet's text).
  // Takes the packet by value: it is kept until acknowledged, and a caller
  // done with its packet moves it in rather than copying it. `newRequest`:
  // the caller just drew the packet's request id, so no packet waiting for
  // its acknowledgement has it (the queue is not searched).
  void deliverReliably(ChatPacket packet, const std::string& deviceID, const std::string* encoded = nullptr,
                       bool newRequest = false);
  // Sends the device's whole queue, oldest first, when its channel is open.
  void flushPending(const std::string& deviceID);
  // A "lineAck": drops every queued packet with that request id.
  void acknowledge(const std::string& deviceID, const Uuid& request);
  // The same packet to every workspace device but those in `served`.
  void sendToWorkspace(const ChatPacket& packet, const std::set<std::string>& served = {});
  void broadcastLine(const ChatLine& line, const Uuid& roomID, const std::optional<std::string>& skip,
                     const std::optional<std::string>& turnID);
  void broadcastLineToThreadRooms(const ChatLine& line, const Uuid& roomID, const std::optional<std::string>& skip);
  void announceRoomThread(const Uuid& roomID, const std::optional<std::string>& turnID,
                          const std::optional<Uuid>& clientMessageID);
  // True when the id is new (and now recorded).
  bool registerRequest(const Uuid& request);
  // File-transfer signalling carried as a "fileSignal" packet.
  void sendFileSignal(const std::string& deviceID, const std::string& signal);

  // --- Packets and signals from devices --------------------------------------

  // Applies one signal that arrived on the device's current session.
  void handleChannelSignal(const ChatChannelSignal& signal, const std::string& deviceID,
                           const std::shared_ptr<RelaySession>& session);
  // The dispatcher: every packet of a current channel.
  void handlePacket(const ChatPacket& packet, const std::string& deviceID);
  // --- Rooms and turns -------------------------------------------------------

  // Joins the device to the room and answers "opened" (or hands the opening
  // to the history load or a new worktree).
  void openRoom(const ChatPacket& packet, const std::optional<std::string>& name, const Uuid& roomID,
                const std::string& deviceID);
  void openRoomWithHistory(const Uuid& roomID, const std::string& threadID, const std::filesystem::path& folder,
                           const Uuid& request, const std::string& deviceID);
  // Starts the turn for a message of the room; the outcome binds the room.
  void submitText(const Uuid& roomID, const std::string& projectID, const std::filesystem::path& folder,
                  const std::string& text, const std::vector<std::string>& imagePaths,
                  const std::vector<std::string>& audioPaths, const Uuid& lineID, const std::string& deviceID);
  // The name a new thread of the room gets: the room's own name when it
  // differs from the project's.
  std::optional<std::string> newThreadName(bool roomHasThread, const Uuid& roomID,
                                           const std::string& projectName) const;
  // Brings the device up to date with the thread's running turn, queue and
  // waiting approvals.
  void publishTurnState(const Uuid& roomID, const std::string& threadID, const std::string& deviceID);
  void performSlashAction(const ChatSlashActionRequest& action, const Uuid& roomID, const ActiveRoom& room,
                          const StudioCatalogProject& project, const std::string& deviceID);
  // The room's working folder: its worktree, else its project's folder.
  std::optional<std::filesystem::path> workingFolder(const ActiveRoom& room) const;

  // Sends "approvalRequest" to the device and remembers that it may answer.
  void sendApprovalRequest(ChatApproval approval, const ActiveRoom& room, const std::string& threadID,
                           const std::string& deviceID);
  // Sends an "approvalRequest" packet as built to the device and remembers
  // that it may answer.
  void sendApprovalPacket(const ChatPacket& packet, const std::string& deviceID);
  // The approval was answered or withdrawn: no device may answer it now.
  void approvalClosed(const Uuid& approvalID);
  const std::map<Uuid, std::set<std::string>>& approvalRecipients() const { return approvalRecipients_; }

  // The bridge from the broker's events to the devices: each event is
  // handled whole, on the model loop, before the next
  // (project_chat_event_bridge.cpp).
  void handleBrokerEvent(const ProjectChatBroker::Event& event);

  // --- Codex events: threads, rooms, catalog ---------------------------------

  // A history snapshot of one thread, with or without its turns' changes.
  struct ThreadSnapshotCacheKey {
    std::string threadID;
    bool includeChanges = false;
    friend auto operator<=>(const ThreadSnapshotCacheKey&, const ThreadSnapshotCacheKey&) = default;
  };
  struct CachedThreadSnapshot {
    std::optional<std::int64_t> catalogUpdatedAtMs;
    StudioCLIThreadSnapshot snapshot;
    // On the loop's monotonic clock: a step of the calendar clock must
    // neither keep an entry for ever nor drop it at once.
    MonotonicTime cachedAt;
  };
  // The longest assistant line, in Unicode scalars; longer answers are cut.
  static constexpr std::size_t maxAssistantLineScalars = 4000;

  // The rooms bound to the thread, in room order.
  std::vector<ActiveRoom> roomsBound(const std::string& threadID) const;
  // The ids alone, for events that reach each room through its id.
  std::vector<Uuid> roomIDsBound(const std::string& threadID) const;
  // Drops the thread's history snapshots, with and without changes.
  void invalidateThreadSnapshots(const std::string& threadID);
  // The thread is gone (deleted, archived, or no longer in Codex's state):
  // its rooms, its cached histories and what the watches knew of it go.
  void forgetThread(const std::string& threadID);
  // The thread's new title, for its rooms, its cached histories and the
  // watches.
  void retitleThread(const std::string& threadID, const std::string& title);
  // A finished assistant message of a turn, as "assistant" lines of at most
  // maxAssistantLineScalars each, to every member of the room. The first
  // piece has the stable line id of the segment, so a repeat replaces it.
  void postAssistantText(const std::string& text, const std::string& threadID, const std::string& turnID,
                         const std::string& itemID, std::int64_t segment, bool isCommentary, const Uuid& roomID);
  // The catalog project whose folder is `folder` once both are standardized
  // (lexically: a trailing "/" or "." and ".." components do not matter).
  std::optional<std::pair<std::string, StudioCatalogProject>> catalogEntryForWorkingFolder(
      const std::string& folder) const;
  std::optional<std::string> projectIDForFolder(const std::string& folder) const;
  // Gets the project list from the broker, rebuilds the catalog and tells
  // the workspace devices; ends quietly when the host is gone.
  static Task<void> refreshCatalogFromBroker(std::weak_ptr<ProjectChatHost> host);
  const std::set<std::string>& knownRunningThreads() const { return knownRunningThreads_; }
  const std::map<std::string, CatalogThreadSnapshotEntry>& knownCatalogThreads() const { return knownCatalogThreads_; }
  const std::map<ThreadSnapshotCacheKey, CachedThreadSnapshot>& threadSnapshotCache() const {
    return threadSnapshotCache_;
  }

  // --- Catalog push, catalog sync and project thread lists --------------------
  // (project_chat_catalog_requests.cpp, project_chat_thread_lists.cpp)

  // Threads a "threads" reply lists, and how far back a thread picked from a
  // list may be and still open.
  static constexpr std::int64_t listedThreadLimit = 20;
  static constexpr std::int64_t openableThreadLimit = 50;
  static constexpr std::string_view chatListChanged = "Chat list changed. Choose again.";
  static constexpr std::string_view couldNotReadChats = "Couldn't read chats.";

  // "catalog" to the device (the projects and what this host offers), then
  // its queued packets; nothing without an open channel.
  void sendCatalog(const std::string& deviceID) override;
  // Lists the projects through the broker and rebuilds the catalog; when the
  // order of projects changed, each workspace device gets "catalog" and
  // "catalogChanged".
  static Task<void> refreshCatalog(std::weak_ptr<ProjectChatHost> host);
  // "syncCatalog": one task per request, exactly one answer.
  void handleSyncCatalog(const ChatPacket& packet, const std::string& deviceID) override;
  static Task<void> performSyncCatalog(std::weak_ptr<ProjectChatHost> host, bool includeAll,
                                       std::set<std::string> selection, ChatPacket packet, std::string deviceID);
  // "threads" of a catalog project: starts sendProjectThreads.
  void listProjectThreads(const StudioCatalogProject& project, const std::string& projectID,
                          const std::string& deviceID) override;
  static Task<void> sendProjectThreads(std::shared_ptr<ProjectChatBroker> broker, StudioCatalogProject project,
                                       std::weak_ptr<ProjectChatHost> host, std::string projectID,
                                       std::string deviceID);
  // "open" of a thread without a room: starts openListedThread.
  void openThreadRoom(const StudioCatalogProject& project, const ChatPacket& packet, const Uuid& roomID,
                      const std::string& threadID, const std::string& deviceID) override;
  static Task<void> openListedThread(std::shared_ptr<ProjectChatBroker> broker, StudioCatalogProject project,
                                     std::weak_ptr<ProjectChatHost> host, std::string threadID, ChatPacket packet,
                                     std::string deviceID, Uuid roomID);
  // The room shows the thread of the same project to the device already.
  static bool roomMatchesOpenRequest(const ActiveRoom& room, const std::string& threadID, const ChatPacket& packet,
                                     const std::string& deviceID);

  // --- Chat attachments and task launchers ------------------------------------
  // (project_chat_attachments.cpp)

  // Why an upload cannot reach its chat; the files stay where they were saved.
  static constexpr std::string_view filesSavedReopenChat = "Files saved. Reopen the chat.";

  // Files a device uploaded into a chat, already saved by the file transfer:
  // registers them, acknowledges the message, shows the user's line in the
  // rooms of the thread and starts the Codex turn (or, for files alone from
  // a device outside the project's work, says where they were saved).
  // Throws, failing the device's transfer: StudioGitFailure
  // filesSavedReopenChat when the room or project cannot be found;
  // PlatformFileError fileReadNoPermission when the message id is stored for
  // another room, fileWriteFileExists when it was taken as a text; the
  // store's refusal. A repeat of the same upload is only acknowledged.
  void ingestChatAttachment(const FileTransferHost::ChatAttachment& upload);

  // Starts one of the host's tasks on the model loop. The task gets the host
  // only weakly, with copies of `values`: it ends without effect when the
  // host is gone by the time it runs or after any of its waits.
  template <class... Params, class... Values>
  void launch(std::string name, Task<void> (*body)(std::weak_ptr<ProjectChatHost>, Params...), Values&&... values) {
    spawn(loop_, body(weak_from_this(), std::forward<Values>(values)...), std::move(name));
  }

  // --- Codex state watches, running and catalog notices, thread administration
  // (project_chat_codex_state_monitors.cpp, project_chat_codex_state_notices.cpp,
  // project_chat_thread_admin.cpp)

  // Quiet time after a change in Codex's writer locks / home folder before
  // they are read; the pause between monitor passes.
  static constexpr milliseconds runningCheckDelay{220};
  static constexpr milliseconds catalogPollDelay{250};
  static constexpr std::chrono::seconds monitorInterval{2};
  static constexpr std::chrono::seconds monitorIntervalLive{30};
  // The longest chat title, in user-perceived characters: a device's rename
  // and a room named after its thread are cut to it.
  static constexpr std::size_t maxThreadTitleCharacters = 60;
  static constexpr std::int64_t archivedThreadLimit = 50;

  // Starts what is not running yet: the watches of "thread-writer-locks" and
  // of the Codex home (a folder that cannot be watched is tried again on the
  // next start) and the monitor task.
  void startCodexStateMonitors();
  // Restart the quiet time before a running check / catalog poll.
  void scheduleRunningCheck();
  void scheduleCatalogPoll();
  // One step each; the host is looked up again after every wait.
  static Task<void> checkRunningThreads(std::weak_ptr<ProjectChatHost> host);
  static Task<void> pollCatalog(std::weak_ptr<ProjectChatHost> host);
  static Task<void> refreshFromBroker(std::weak_ptr<ProjectChatHost> host);
  static Task<void> runningStateMonitorLoop(std::weak_ptr<ProjectChatHost> host, EventLoop& loop);
  // Announces threads that started or stopped running against
  // knownRunningThreads(), then keeps `running`.
  void publishRunningThreads(const std::set<std::string>& running);
  // Compares a thread snapshot (none: Codex's state could not be read) and
  // the catalog's project ids with the last ones; updates rooms and the
  // snapshot cache, announces what changed and keeps the new state. The
  // first snapshot after a start is kept silently.
  void publishCatalogDiff(const std::optional<std::map<std::string, CatalogThreadSnapshotEntry>>& snapshot,
                          const std::vector<std::string>& projectIDs);

  void handleRenameThread(const ChatPacket& packet, const std::string& deviceID) override;
  static Task<void> performRenameThread(std::weak_ptr<ProjectChatHost> host, std::string threadID, std::string title,
                                        std::string deviceID, ChatPacket packet);
  // "deleteThread" and "archiveThread": the host forgets the thread and its
  // rooms at once, then Codex archives it.
  void handleDeleteThread(const ChatPacket& packet, const std::string& deviceID) override;
  static Task<void> performDeleteThread(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                        std::string deviceID, ChatPacket packet);
  void handleArchivedThreadsList(const ChatPacket& packet, const std::string& deviceID) override;
  static Task<void> performArchivedThreadsList(std::weak_ptr<ProjectChatHost> host, ChatPacket packet,
                                               std::string deviceID);
  // (standardized project folder, project name) of every catalog project.
  static std::vector<std::pair<std::string, std::string>> projectNamesByFolder(
      const std::map<std::string, StudioCatalogProject>& catalog);
  void handleUnarchiveThread(const ChatPacket& packet, const std::string& deviceID) override;
  static Task<void> performUnarchiveThread(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                           ChatPacket packet, std::string deviceID);
  const std::vector<std::string>& knownProjectKeys() const { return knownProjectKeys_; }
  bool hasSeededCatalogSnapshot() const { return hasSeededCatalogSnapshot_; }
  bool isWatchingWriterLocks() const { return lockDirWatch_.active(); }
  bool isWatchingCodexHome() const { return catalogDirWatch_.active(); }

  // --- Worktrees, git requests and chat shells --------------------------------
  // (project_chat_worktrees.cpp, project_chat_git.cpp, project_chat_shells.cpp)

  // The most a "gitResult"'s result may take as JSON: a whole fragmented
  // packet less room for the packet around it.
  static constexpr std::size_t maxGitResultBytes = ChatPacketFragment::maxPacketBytes - 4096;
  // The longest shell command run, in UTF-8 bytes once trimmed.
  static constexpr std::size_t maxShellCommandBytes = 16000;

  // "open" with a worktree branch: the room moves into a new worktree of the
  // project's folder, then the device gets "opened" (or "error").
  void openRoomInWorktree(const StudioCatalogProject& project, const std::string& branch, const Uuid& roomID,
                          const Uuid& request, const std::string& deviceID) override;
  // The slash action: the room moves into a new worktree; its members get
  // the new settings and a line.
  void switchChatToWorktree(const StudioCatalogProject& project, const ChatSlashActionRequest& action,
                            const Uuid& roomID) override;
  // The worker of both: a new worktree of the project's own folder, made on
  // `worker`'s loop.
  static Task<std::filesystem::path> createWorktree(EventLoop& worker, StudioCatalogProject project,
                                                    std::filesystem::path helper, std::filesystem::path codexHome,
                                                    std::optional<std::string> branch);

  // "gitOperation": checks the device, project and room, keeps one change
  // per project at a time, and starts finishGitOperation.
  void handleGitOperation(const ChatPacket& packet, const std::string& deviceID) override;
  // "gitResult" for the request packet, to the device.
  void sendGitResult(const GitOperationResult& result, const ChatPacket& request, const std::string& deviceID);
  // The operation's result as sent: one whose JSON passes maxGitResultBytes,
  // or cannot be written, becomes an error.
  static GitOperationResult fittedGitResult(GitOperationResult result);
  // perform() on `worker`'s loop; a failure becomes the result's error.
  static Task<GitOperationResult> runGitOperation(EventLoop& worker, StudioGitService service,
                                                  GitOperationRequest request);
  // Projects with a change running.
  const std::set<std::string>& gitBusy() const { return gitBusy_; }

  // "shellOpen" (and "shellReset", with the old shell's folder): the key's
  // shell, made when needed, and "shellState".
  void openShell(const std::optional<std::string>& project, const ShellKey& key,
                 const std::optional<std::filesystem::path>& folder) override;
  // "shellExec": runs the trimmed command in the key's shell; its result
  // comes back as "shellOutput".
  void handleShellExec(const Uuid& request, const std::optional<std::string>& project, const std::string& text,
                       const ShellKey& key) override;
  // The key's shell, else a new one in `directory`, the project's folder or
  // the home folder. Throws when it cannot start.
  std::shared_ptr<StudioChatShell> shell(const ShellKey& key, const std::optional<std::string>& project,
                                         const std::optional<std::filesystem::path>& directory);
  std::filesystem::path shellDirectory(const std::optional<std::string>& project);
  // One command's result, to the device unless its shell is no longer the
  // key's; a shell that took its last command leaves the table.
  void forwardShellOutput(const std::weak_ptr<StudioChatShell>& shell, const ShellKey& key, const Uuid& request,
                          const StudioChatShell::Result& result);
  // `path` as devices show it: "~" for `home`, "~/..." below it.
  static std::string abbreviateHomePath(const std::string& path, const std::filesystem::path& home);
  const std::map<ShellKey, std::shared_ptr<StudioChatShell>>& shells() const { return shells_; }

  // --- Thread history: history requests, snapshot cache, room openings -------
  // (project_chat_history.cpp, project_chat_history_fetch.cpp,
  // project_chat_history_delivery.cpp, project_chat_room_history.cpp)

  static constexpr std::size_t maxCachedThreadSnapshots = 8;
  static constexpr Seconds threadSnapshotLifetime{30};
  // How long a one-off Codex client may live: a history read, a room opening.
  static constexpr Seconds fetchThreadSnapshotWatchdog{15};
  static constexpr Seconds fetchRoomOpenThreadWatchdog{3};
  // How long a history packet waits for room on the device's channel.
  static constexpr Seconds historyBufferWait{10};
  // A room opening replays this many of the newest turns, each text in
  // lines of at most maxAssistantLineScalars.
  static constexpr std::size_t roomOpenTurns = 20;

  // One read of a thread's history by a one-off Codex client.
  struct HistoryRead {
    // One page of older history, else the recent turns.
    bool pagedHistory = false;
    std::string threadID;
    std::optional<ChatHistoryCursor> historyCursor;
    std::optional<Uuid> historyHeadID;
    std::optional<std::string> afterTurnID;
    bool includeChanges = false;
    std::optional<std::int64_t> sinceTimestampMs;
  };

  // A "syncThread": joins the device to the chat's room and starts the
  // history task, which answers with "threadDelta" packets.
  void handleSyncThread(const ChatPacket& packet, const std::string& deviceID) override;
  // A room opening with history: starts roomOpenHistory.
  void openRoomHistory(const std::string& cliPath, const std::filesystem::path& folder, const std::string& threadID,
                       const Uuid& roomID, const Uuid& request, const std::string& deviceID) override;
  // The cached snapshot while it is younger than threadSnapshotLifetime and
  // both update stamps are present and equal; never for a running thread.
  std::optional<StudioCLIThreadSnapshot> cachedThreadSnapshot(const std::string& threadID, bool includeChanges,
                                                              std::optional<std::int64_t> updatedAtMs);
  // Keeps the snapshot (not for a running thread); the oldest of more than
  // maxCachedThreadSnapshots goes.
  void storeThreadSnapshot(StudioCLIThreadSnapshot snapshot, const std::string& threadID, bool includeChanges,
                           std::optional<std::int64_t> updatedAtMs);
  std::optional<std::filesystem::path> projectDirectory(const std::string& projectID) const;
  // The thread's update stamp in Codex's state database, read off the loop;
  // none when the database has none.
  static Task<std::optional<std::int64_t>> loadThreadUpdatedAtMs(std::filesystem::path codexHome,
                                                                 std::string threadID);
  // Reads with a Codex client of their own, closed when done or by the
  // watchdog; none on any failure. `client` names the tool, the folder and
  // the terminal helper.
  static Task<std::optional<StudioCLIThreadSnapshot>> fetchThreadSnapshot(EventLoop& loop, StudioCLI::Options client,
                                                                          HistoryRead read);
  static Task<std::optional<StudioCLIThreadSnapshot>> fetchRoomOpenThread(EventLoop& loop, StudioCLI::Options client,
                                                                          std::string threadID);
  // Answers a room opening: "opened", the newest turns as "lines", the turn
  // state.
  static Task<void> roomOpenHistory(std::weak_ptr<ProjectChatHost> host, std::string cliPath,
                                    std::filesystem::path folder, std::string threadID, Uuid roomID,
                                    std::string deviceID, Uuid requestID);
  // The options of a one-off Codex client run by the tool in `folder`.
  StudioCLI::Options codexClientOptions(const std::string& cliPath, const std::filesystem::path& folder) const;
  const StudioChatAttachments& attachments() const { return attachments_; }

  // --- Model configuration (project_chat_model_config*.cpp) -----------------

  // The monitor's pause between passes, and while the broker follows the
  // catalog over the shared app-server.
  static constexpr Seconds configMonitorPause{1};
  static constexpr Seconds configMonitorLivePause{15};
  // A good reading is repeated after this much time even when no watched
  // file changed; a failed one is tried again sooner.
  static constexpr Seconds configRefreshAfterSuccess{60};
  static constexpr Seconds configRefreshAfterFailure{10};
  // How long a fallback app-server session may take before it is closed.
  static constexpr Seconds configFallbackLimit{15};
  // Operations counted at once; more are refused ("Saving. Try again.").
  static constexpr int maxConfigWaiters = 4;
  // The longest error message (in user-perceived characters) a device is
  // shown after "Couldn't save settings. ".
  static constexpr std::size_t maxConfigFailureCharacters = 300;

  // Registers the device for workspace updates: the broker follows the
  // catalog, the device gets the cached configuration at once, the Codex
  // state watches, a catalog refresh and (once) the configuration monitor
  // start.
  void addWorkspaceDevice(const std::string& deviceID) override;
  // "modelConfigRead" and "modelConfigSet": answered with exactly one
  // "modelConfigResult" by a task of its own.
  void handleModelConfigSet(const ChatPacket& packet, const std::string& deviceID) override;
  // What a chat without a Codex thread would run with: its pending edit over
  // the cached Mac-wide configuration.
  ChatThreadLiveSettings pendingThreadSettings(const ActiveRoom& room, const StudioCatalogProject& project) override;
  // A chat-scoped edit over the room's pending one: non-empty new values
  // win, the rest is kept; always thread-scoped; the pending
  // expectedVersion stays.
  static CodexConfigEdit mergePendingSettingsEdit(const CodexConfigEdit& edit,
                                                  const std::optional<CodexConfigEdit>& pending);
  // Reads (no edit) or writes and reads back Codex's model configuration:
  // readings join the operation in flight, writes run one after another; a
  // changed result is cached and broadcast as "modelConfigChanged".
  Task<CodexModelConfigSummary> runConfigWork(std::optional<CodexConfigEdit> edit);
  // Each watched configuration file's fingerprint (modification time and
  // inode; zeros for a missing file), by path.
  std::map<std::string, std::string> configFingerprints() const;
  static std::string fileFingerprint(const std::filesystem::path& path);
  std::int64_t configRevision() const { return configRevision_; }
  const std::optional<std::string>& configFile() const { return configFile_; }
  bool isConfigWorkInFlight() const { return configWork_.has_value(); }
  int configWaiters() const { return configWaiters_; }
  bool isConfigMonitorRunning() const { return configMonitor_ && !configMonitor_->done(); }

  // --- State, for the host's other parts and tests ---------------------------

  EventLoop& loop() const { return loop_; }
  ProjectChatBroker& broker() const { return *broker_; }
  ChatWorkspaceRequests& workspace() const { return *workspace_; }
  const std::optional<CodexModelConfigSummary>& configCache() const { return configCache_; }
  const std::filesystem::path& shellHelper() const { return shellHelper_; }
  const Logger& voiceLog() const { return voiceLog_; }
  const std::map<std::string, std::shared_ptr<RelaySession>>& sessions() const { return sessions_; }
  const std::map<std::string, std::shared_ptr<ChatPeerChannel>>& peerChannels() const { return peerChannels_; }
  const std::vector<RelayDevice>& devices() const { return devices_; }
  const std::map<Uuid, ActiveRoom>& rooms() const { return rooms_; }
  const std::map<std::string, int>& retainedBrokerThreadCounts() const { return retainedBrokerThreadCounts_; }
  const std::deque<Uuid>& processedRequests() const { return processedRequests_; }
  const std::map<std::string, std::deque<ChatPacket>>& pendingDeliveries() const { return pendingDeliveries_; }
  const std::vector<ChatChoice>& orderedProjects() const { return orderedProjects_; }
  const std::map<std::string, StudioCatalogProject>& catalog() const { return catalog_; }
  const std::set<std::string>& workspaceDevices() const { return workspaceDevices_; }
  const std::map<Uuid, TaskHandle>& deadlines() const { return deadlines_; }
  std::vector<ChatCall> calls() const;
  std::vector<RelayICE> iceServers() const;
  const std::filesystem::path& codexHome() const { return codexHome_; }
  // The Codex command-line tool, looked up now; none when there is none.
  std::optional<std::string> findCodexCLI() const;

 private:
  friend struct ProjectChatHostTestAccess;

  ProjectChatHost(EventLoop& loop, Options options);

  // Packets waiting behind a large one on one channel.
  struct OutgoingQueue {
    const ChatPeerChannel* channel = nullptr;
    std::deque<Bytes> packets;
    std::optional<TaskHandle> drain;
  };

  std::shared_ptr<ChatPeerChannel> currentChannel(const std::string& deviceID) const;
  bool isCurrent(const std::string& deviceID, const ChatPeerChannel* channel) const;
  // Unfiles the device's channel (and what waits to go on it) and gives it.
  std::shared_ptr<ChatPeerChannel> takeChannel(const std::string& deviceID);
  void dropOutgoing(const std::string& deviceID);
  void receiveSignalData(ByteView data, const std::shared_ptr<RelaySession>& session, const std::string& deviceID);
  void wireChannel(const std::shared_ptr<ChatPeerChannel>& channel, const std::shared_ptr<RelaySession>& session,
                   const std::string& deviceID);
  void channelDidOpen(const std::shared_ptr<ChatPeerChannel>& channel, const std::string& deviceID);
  void channelDidClose(const std::shared_ptr<ChatPeerChannel>& channel, const std::string& deviceID);
  void receivePacketData(ByteView data, const std::shared_ptr<ChatPeerChannel>& channel, const std::string& deviceID);
  void startCallDeadline(const ChatCall& call, const std::string& deviceID);
  void cancelDeadline(const Uuid& callID);
  static Task<void> expireDisconnectedCall(std::weak_ptr<ProjectChatHost> host, EventLoop& loop, std::string deviceID,
                                           Uuid callID, MonotonicTime deadline);
  using PacketHandler = void (ProjectChatHost::*)(const ChatPacket&, const std::string&);
  static const std::map<std::string_view, PacketHandler>& packetHandlers();
  void onPing(const ChatPacket& packet, const std::string& deviceID);
  void onApprovalAnswer(const ChatPacket& packet, const std::string& deviceID);
  void onFileSignal(const ChatPacket& packet, const std::string& deviceID);
  void onShellOpen(const ChatPacket& packet, const std::string& deviceID);
  void onShellExec(const ChatPacket& packet, const std::string& deviceID);
  void onShellReset(const ChatPacket& packet, const std::string& deviceID);
  void onShellClose(const ChatPacket& packet, const std::string& deviceID);
  void onLineAck(const ChatPacket& packet, const std::string& deviceID);
  void onCatalog(const ChatPacket& packet, const std::string& deviceID);
  void onThreads(const ChatPacket& packet, const std::string& deviceID);
  void onOpen(const ChatPacket& packet, const std::string& deviceID);
  void onText(const ChatPacket& packet, const std::string& deviceID);
  void onSteerTurn(const ChatPacket& packet, const std::string& deviceID);
  void onInterruptTurn(const ChatPacket& packet, const std::string& deviceID);
  void onQueueAction(const ChatPacket& packet, const std::string& deviceID);
  void onSlashAction(const ChatPacket& packet, const std::string& deviceID);
  void onVoicePacket(const ChatPacket& packet, const std::string& deviceID);
  void onSyncCatalog(const ChatPacket& packet, const std::string& deviceID);
  void onSyncThread(const ChatPacket& packet, const std::string& deviceID);
  void onRenameThread(const ChatPacket& packet, const std::string& deviceID);
  void onDeleteThread(const ChatPacket& packet, const std::string& deviceID);
  void onArchivedThreadsList(const ChatPacket& packet, const std::string& deviceID);
  void onUnarchiveThread(const ChatPacket& packet, const std::string& deviceID);
  void onModelConfig(const ChatPacket& packet, const std::string& deviceID);
  void onGitOperation(const ChatPacket& packet, const std::string& deviceID);
  // A "system" line from the host to every member of the room.
  void postSystemLine(const Uuid& roomID, const std::string& text);
  void closeShell(const ShellKey& key);

  struct Submission {
    ProjectChatBroker::Submission broker;
    Uuid roomID;
    std::string projectID;
    std::string deviceID;
    // An upload's files: its pictures are converted (blocking, off the loop)
    // and the input built from them and `uploadText` before the broker
    // call.
    std::optional<ChatAttachmentMessage> upload;
    std::string uploadText;
  };
  // A submission of the room's next message with everything but its input.
  Submission prepareSubmission(const Uuid& roomID, const std::string& projectID, const std::filesystem::path& folder,
                               const Uuid& lineID, const std::string& deviceID) const;
  // The host's broker while the host lives; kept by a task across its waits.
  static std::shared_ptr<ProjectChatBroker> brokerOf(const std::weak_ptr<ProjectChatHost>& host);
  static Task<void> runSubmission(std::weak_ptr<ProjectChatHost> host, Submission submission);
  static Task<void> attachOpenedThread(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                       std::filesystem::path folder, Uuid roomID, ActiveRoom room,
                                       std::string deviceID);
  static Task<void> steerRunningTurn(std::weak_ptr<ProjectChatHost> host, std::string threadID, ChatPacket packet,
                                     std::string text, Uuid steerID, Uuid roomID);
  static Task<void> interruptRunningTurn(std::weak_ptr<ProjectChatHost> host, std::string threadID, ChatPacket packet,
                                         Uuid roomID);
  static Task<void> applyQueueAction(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                     ChatQueueActionRequest action, Uuid roomID);
  static Task<void> runSlashCommand(std::weak_ptr<ProjectChatHost> host, Uuid roomID, std::filesystem::path folder,
                                    ChatSlashActionRequest action, std::optional<std::string> modelID, ActiveRoom room,
                                    std::string deviceID);
  static Task<void> drainOutgoing(std::weak_ptr<ProjectChatHost> host, std::string deviceID,
                                  std::weak_ptr<ChatPeerChannel> channel);

  EventLoop& loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::filesystem::path shellHelper_;
  std::filesystem::path codexHome_;
  std::shared_ptr<ProjectChatBroker> broker_;
  std::shared_ptr<ChatVoiceCalls> voice_;
  std::shared_ptr<ChatWorkspaceRequests> workspace_;
  std::function<std::optional<std::string>()> codexCLIPath_;
  const Logger voiceLog_{"project-phone"};

  IceProvider iceProvider_;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;
  std::map<std::string, std::shared_ptr<ChatPeerChannel>> peerChannels_;
  std::map<std::string, OutgoingQueue> outgoing_;
  std::vector<RelayDevice> devices_;
  std::map<ShellKey, std::shared_ptr<StudioChatShell>> shells_;
  std::map<Uuid, ActiveRoom> rooms_;
  std::map<std::string, int> retainedBrokerThreadCounts_;
  std::deque<Uuid> processedRequests_;
  std::map<std::string, std::deque<ChatPacket>> pendingDeliveries_;
  std::vector<ChatChoice> orderedProjects_;
  std::map<std::string, StudioCatalogProject> catalog_;
  // The missing Codex home was logged: the workspace monitor reloads every
  // few seconds, and the log says it once until a home appears.
  bool missingCodexHomeLogged_ = false;
  std::map<Uuid, TaskHandle> deadlines_;
  std::set<std::string> workspaceDevices_;
  // The model configuration last read, filled by the workspace code.
  std::optional<CodexModelConfigSummary> configCache_;
  // Per waiting approval, the devices it was sent to: only they may answer.
  std::map<Uuid, std::set<std::string>> approvalRecipients_;
  // The model-configuration monitor and the watches of Codex's state, started
  // by the workspace code.
  std::optional<TaskHandle> configMonitor_;
  std::optional<TaskHandle> runningStateMonitor_;
  std::optional<TaskHandle> runningCheckDebounce_;
  std::optional<TaskHandle> catalogPollDebounce_;
  std::map<std::string, CatalogThreadSnapshotEntry> knownCatalogThreads_;
  // Kept by the Codex event bridge.
  friend struct BrokerEventBridge;
  std::set<std::string> knownRunningThreads_;
  std::map<ThreadSnapshotCacheKey, CachedThreadSnapshot> threadSnapshotCache_;
  std::vector<std::string> knownProjectKeys_;
  bool hasSeededCatalogSnapshot_ = false;

  // Shown as "~" in the line saying where uploads were saved.
  std::filesystem::path home_;

  // The watches of Codex's writer locks and home folder.
  FileWatch lockDirWatch_;
  FileWatch catalogDirWatch_;

  // Worktrees, git requests: projects with a change running, and the thread
  // git work runs on (made on first use, kept by the tasks that use it).
  std::set<std::string> gitBusy_;
  std::shared_ptr<LoopThread> gitWorker_;
  std::shared_ptr<LoopThread> gitWorker();
  static Task<void> finishGitOperation(std::shared_ptr<ProjectChatHost> host, StudioGitService service,
                                       GitOperationRequest request, std::string projectID,
                                       std::weak_ptr<ChatPeerChannel> channel, std::string deviceID,
                                       ChatPacket packet);
  static Task<void> moveRoomToWorktree(std::weak_ptr<ProjectChatHost> host, StudioCatalogProject project,
                                       std::optional<std::string> branch, Uuid roomID,
                                       std::optional<std::pair<Uuid, std::string>> opener);

  // Thread history: what one history request's task keeps.
  struct HistoryTask {
    ChatPacket request;
    std::string deviceID;
    std::shared_ptr<ChatPeerChannel> channel;
    std::optional<std::string> projectID;
    std::filesystem::path folder;
    HistoryRead read;
  };
  static Task<void> syncThreadHistory(std::weak_ptr<ProjectChatHost> host, HistoryTask task);
  static Task<void> deliverThreadHistory(std::weak_ptr<ProjectChatHost> host, HistoryTask task,
                                         std::optional<StudioCLIThreadSnapshot> snapshot,
                                         std::optional<std::int64_t> updatedAtMs);
  // Whether the channel is still the device's current one.
  bool isHistoryChannel(const HistoryTask& task) const;
  StudioChatAttachments attachments_;

  // --- Model configuration ---
  // One configuration operation: its outcome once settled, and the tasks
  // waiting for it until then.
  struct ConfigOperation;
  struct ConfigWork {
    Uuid id;
    std::shared_ptr<ConfigOperation> operation;
  };
  void finishConfigWork(const Uuid& id);
  static Task<CodexModelConfigSummary> awaitConfigOperation(std::shared_ptr<ConfigOperation> operation);
  static Task<void> monitorModelConfig(std::weak_ptr<ProjectChatHost> host);
  static Task<CodexModelConfigSummary> refreshModelConfig(std::shared_ptr<ProjectChatHost> host,
                                                          std::shared_ptr<ConfigOperation> previous,
                                                          std::optional<CodexConfigEdit> edit, std::string cliPath,
                                                          std::filesystem::path helper);
  static Task<ProjectChatBroker::ModelConfigResult> writeModelConfig(EventLoop& loop,
                                                                     std::optional<CodexConfigEdit> edit,
                                                                     std::string cliPath,
                                                                     std::filesystem::path helper);
  static Task<void> performModelConfigSet(std::shared_ptr<ProjectChatHost> host, ChatPacket packet,
                                          std::string deviceID);
  void broadcastModelConfig();
  std::int64_t configRevision_ = 0;
  std::optional<std::string> configFile_;
  std::optional<ConfigWork> configWork_;
  int configWaiters_ = 0;

  std::weak_ptr<RelayTransport> transport_;
  FileTransferHost* files_ = nullptr;
};

}  // namespace hx::chat
