#pragma once

// The device's end of project chat with one computer: everything it knows of
// that computer's chats and the connection it reaches them through. The
// client is `ready` only while that connection's chat channel is open (or a
// local sender is in use).
//
// Lives on one event loop: every call is made there, every callback and task
// runs there, and the views read it through the `onChange` callback of its
// published properties. Callbacks and tasks hold the client weakly and act
// only while it still exists.
//
// The concerns with state of their own are types beside it, each owning only
// its state and reaching the client through a narrow link of callbacks and
// the published properties it changes: the connection with its supervision
// and reconnection (ChatConnection), the shell windows (ChatTerminals), git
// requests (ChatGitRequests), voice calls (ChatCalls), the model's settings
// (ChatModelSettings), the thread lists (ChatThreadLists), the approvals
// waiting for the person (ChatApprovals), the running turns and their
// controls (ChatTurns), the person's texts and attachments with the outbox of
// unanswered texts (ChatSending), the selected room's window with its draft
// and older history (ChatHistoryWindow), the catalog requests and the first
// synchronisation (ChatSync), the catalog's merge into the host index
// (ChatCatalog), opening chats (ChatOpening) and, in remote/chatrooms, the
// computer's rooms with their index, store and saves (ChatRoomRegistry).
// Callers reach a part through its accessor (terminals(), git(), calls(),
// models(), threadLists(), pendingApprovals(), turns(), sending(), window(),
// sync(), opening(), roomRegistry()), as in `client.models().selectModel(id)`;
// the client does not repeat the parts' operations. The rest is grouped by
// concern in project_chat_client_<concern>.cpp, each with its block below.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_transport.h"
#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_packet_assembler.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_timeline.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/chat/codex_model_config.h"
#include "core/chat/terminal_session_state.h"
#include "core/chat/voice_config.h"
#include "core/codec/uuid.h"
#include "core/git/git_operation_result.h"
#include "core/media/tailscale_status.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/chat/chat_approvals.h"
#include "remote/chat/chat_call_audio.h"
#include "remote/chat/chat_calls.h"
#include "remote/chat/chat_catalog.h"
#include "remote/chat/chat_connection.h"
#include "remote/chat/chat_git_requests.h"
#include "remote/chat/chat_history_window.h"
#include "remote/chat/chat_model_settings.h"
#include "remote/chat/chat_opening.h"
#include "remote/chat/chat_outbox.h"
#include "remote/chat/chat_request_error.h"
#include "remote/chat/chat_sync.h"
#include "remote/chat/chat_sending.h"
#include "remote/chat/chat_terminals.h"
#include "remote/chat/chat_thread_lists.h"
#include "remote/chat/chat_turns.h"
#include "remote/chat/published.h"
#include "remote/chat/voice_settings_persistence.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ProjectChatClient : public std::enable_shared_from_this<ProjectChatClient> {
 public:
  // The texts the connection shows.
  static constexpr const char* kChooseAMac = ComputerWording::chooseOne.data();
  static constexpr const char* kConnecting = ChatConnection::kConnecting;
  static constexpr const char* kConnected = ChatConnection::kConnected;
  static constexpr const char* kReconnecting = ChatConnection::kReconnecting;
  static constexpr const char* kMacOffline = ChatConnection::kMacOffline;
  static constexpr const char* kRetrying = ChatConnection::kRetrying;
  static constexpr const char* kSlowConnection = ChatConnection::kSlowConnection;
  static constexpr const char* kEndTheCallFirst = "End the call first.";
  static constexpr const char* kConnectionLost = "Connection lost. Reconnect and sync again.";
  static constexpr const char* kReconnectAndTryAgain = ChatModelSettings::kReconnectAndTryAgain;
  static constexpr const char* kReconnectToRefreshGit = ChatGitRequests::kReconnectToRefreshGit;
  static constexpr const char* kConnectToYourMac = ChatRequestError::kConnectToYourMac;
  static constexpr const char* kRefreshAndTryAgain = ChatGitRequests::kRefreshAndTryAgain;
  static constexpr const char* kOpenGitAgain = ChatGitRequests::kOpenGitAgain;
  static constexpr const char* kWaitingForYourMac = ChatModelSettings::kWaitingForYourMac;
  static constexpr const char* kMacDidNotRespond = ChatModelSettings::kMacDidNotRespond;

  // The connection's names and times (ChatConnection, chat_connection.h).
  static constexpr const char* kLocalEndpoint = ChatConnection::kLocalEndpoint;
  static constexpr const char* kPeerEndpoint = ChatConnection::kPeerEndpoint;
  static constexpr Seconds kSupervisionInterval = ChatConnection::kSupervisionInterval;
  static constexpr Seconds kLiveStreamSupervisionInterval =
      ChatConnection::kLiveStreamSupervisionInterval;
  static constexpr Seconds kSilenceLimit = ChatConnection::kSilenceLimit;
  static constexpr Seconds kLiveStreamSilenceLimit = ChatConnection::kLiveStreamSilenceLimit;
  static constexpr Seconds kHandshakeWatchdog = ChatConnection::kHandshakeWatchdog;
  static constexpr auto kReconnectDelays = ChatConnection::kReconnectDelays;
  static constexpr Seconds kQuickProbeTimeout = ChatConnection::kQuickProbeTimeout;
  static constexpr Seconds kQuickResponseWait = ChatConnection::kQuickResponseWait;
  static constexpr Seconds kRebuildProbeTimeout = ChatConnection::kRebuildProbeTimeout;
  static constexpr Seconds kHandshakeCheckDelay = ChatConnection::kHandshakeCheckDelay;
  // The background refresh: its default time limit, how often it looks, and
  // how long a connection must have been ready with nothing outstanding.
  static constexpr Seconds kBackgroundRefreshTimeout{20};
  static constexpr Seconds kBackgroundRefreshPoll{0.15};
  static constexpr Seconds kSettledAfter{1.5};
  static constexpr int kVisibleLimit = ChatHistoryWindow::kVisibleLimit;
  // The quiet period of the debounced save of a room.
  static constexpr Seconds kPersistDelay = ChatRoomRegistry::kPersistDelay;
  static constexpr const char* kCouldNotSaveChats = "Could not save chats.";
  static constexpr const char* kCouldNotClearChats = ChatHistoryWindow::kCouldNotClearChats;
  static constexpr const char* kCouldNotLoadChats = ChatHistoryWindow::kCouldNotLoadChats;
  static constexpr const char* kConnectToLoadOlder = ChatHistoryWindow::kConnectToLoadOlder;
  static constexpr const char* kMessageFailed = "Message failed.";
  static constexpr const char* kMacIsOffline = ComputerWording::isOffline.data();
  static constexpr const char* kNewChat = "New chat";
  static constexpr const char* kWorktree = "Worktree";
  static constexpr const char* kTimedOut = "Timed out. Try again.";
  // A thread's history is not asked for again while its request is younger.
  static constexpr Seconds kThreadSyncInterval{20};

  // What a model-configuration or git request fails with; what() is the text.
  using ModelRequestError = ChatRequestError;

  struct Parts {
    ChatHistoryStore store;
    VoiceSettingsPersistence voicePersistence;
    // The relay connections' machine.
    RelayTransport::Environment environment;
    // The process's one WebRTC factory, for the chat peer channels.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // Whether Tailscale is active on this device; default: the interfaces'
    // TailscaleDetector::currentStatus.
    std::function<TailscaleStatus()> tailscaleStatus;
  };

  // Construction opens nothing and starts no task; it calls loadMode once.
  static std::shared_ptr<ProjectChatClient> create(EventLoop& loop, Parts parts);
  ~ProjectChatClient();
  ProjectChatClient(const ProjectChatClient&) = delete;
  ProjectChatClient& operator=(const ProjectChatClient&) = delete;

  // Runs after every change of a published property, on the loop. Set right
  // after construction; declared before the properties that call it.
  std::function<void()> onChange;

  // --- Published state: read by the views, changed through set()/modify() ---

  // Connection and liveness.
  Published<std::string> status{onChange, kChooseAMac};
  // True only while the chat channel is open (or a local sender is in use);
  // every assignment of false runs clearSyncStateIfDisconnected().
  Published<bool> ready{onChange, false, [this] { clearSyncStateIfDisconnected(); }};
  Published<std::optional<std::string>> notice{onChange, std::nullopt};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  Published<bool> supportsLiveStream{onChange, false};
  Published<bool> tailscaleRecommended{onChange, false};
  // Catalog, projects and rooms.
  Published<std::vector<ChatChoice>> projects{onChange, {}};
  Published<std::vector<ProjectSessionGroup>> projectGroups{onChange, {}};
  Published<std::vector<ChatChoice>> rooms{onChange, {}};
  // The selected chat.
  Published<std::optional<Uuid>> room{onChange, std::nullopt};
  Published<std::optional<std::string>> project{onChange, std::nullopt};
  Published<std::optional<std::string>> thread{onChange, std::nullopt};
  Published<std::vector<ChatLine>> lines{onChange, {}};
  Published<std::string> draft{onChange, ""};
  Published<std::optional<std::string>> scrollID{onChange, std::nullopt};
  Published<std::uint64_t> roomEntryToken{onChange, 0};
  Published<bool> hasOlderHistory{onChange, false};
  // Thread lists.
  Published<std::optional<std::string>> historyProject{onChange, std::nullopt};
  Published<std::vector<ChatChoice>> history{onChange, {}};
  Published<std::optional<std::string>> dialThreadsProject{onChange, std::nullopt};
  Published<std::vector<ChatChoice>> dialThreads{onChange, {}};
  Published<std::vector<ArchivedThreadSummary>> archivedThreads{onChange, {}};
  Published<bool> isLoadingArchivedThreads{onChange, false};
  // Calls and voice.
  Published<std::optional<Uuid>> callID{onChange, std::nullopt};
  Published<std::string> callState{onChange, ""};
  Published<VoiceConfigSummary> voiceConfig{onChange, {}};
  Published<bool> showVoiceSetupGuide{onChange, false};
  // Terminal windows.
  Published<std::vector<std::shared_ptr<TerminalSessionState>>> terminalWindows{onChange, {}};
  // Model settings and the turns of the rooms.
  Published<CodexModelConfigSummary> modelConfig{onChange, {}};
  Published<std::map<Uuid, ChatThreadLiveSettings>> roomSettings{onChange, {}};
  Published<std::map<Uuid, std::vector<ChatQueuedSubmissionItem>>> queuedItems{onChange, {}};
  Published<std::set<std::string>> runningThreadIDs{onChange, {}};
  Published<std::map<std::string, bool>> traceManualExpansion{onChange, {}};
  Published<std::optional<ChatSideChatReply>> activeSideChat{onChange, std::nullopt};
  // Approvals.
  Published<std::vector<ChatApproval>> approvals{onChange, {}};
  // Workspace tools and git.
  Published<bool> supportsWorkspaceTools{onChange, false};
  Published<std::map<std::string, int>> gitUpdates{onChange, {}};
  // The initial synchronisation.
  Published<std::vector<CatalogProjectNode>> syncCandidateNodes{onChange, {}};
  Published<bool> showSyncSelectionSheet{onChange, false};
  Published<bool> isInitialSyncSelection{onChange, false};
  // Present exactly while an initial synchronisation runs.
  Published<std::optional<std::string>> initialSyncProgress{onChange, std::nullopt};
  Published<int> initialSyncCompletedCount{onChange, 0};
  Published<int> initialSyncTotalCount{onChange, 0};
  Published<std::optional<std::string>> initialSyncError{onChange, std::nullopt};
  Published<bool> receivedFullCatalog{onChange, false};
  // The computer has no Codex to run: it said so ("Codex CLI not found on
  // the computer.") in its answer to the settings reading that the first
  // catalog of a connection brings, or in any refusal since. Cleared with the
  // connection and by a reading that works.
  Published<bool> codexMissing{onChange, false};

  // --- Closures set by the owner (an unset one is not called) ---
  // The call's audio; without it calls are signalled and nobody hears them.
  std::shared_ptr<ChatCallAudio> callAudio;
  // The chat channel opened.
  std::function<void()> didConnect;
  std::function<void(const std::string&)> onFileSignal;
  std::function<void(const std::string& title, const std::string& message)> onBackgroundCodexEvent;
  // An in-process sender: while set, every packet goes to it instead of the
  // chat channel.
  std::function<void(const ChatPacket&)> localSend;
  std::function<Task<void>(std::vector<std::filesystem::path> files, std::string text,
                           ChatWorkspaceScope scope)>
      sendChatFiles;
  std::function<Task<void>(Uuid attachment, ChatWorkspaceScope scope)> openChatAttachment;

  // --- The parts callers reach directly ---

  // Shell windows on the computer (chat_terminals.h).
  ChatTerminals& terminals() { return terminals_; }
  const ChatTerminals& terminals() const { return terminals_; }
  // Git requests for the git panel (chat_git_requests.h).
  ChatGitRequests& git() { return git_; }
  const ChatGitRequests& git() const { return git_; }
  // Voice calls and the voice mode (chat_calls.h).
  ChatCalls& calls() { return calls_; }
  // The Codex model configuration and the selected chat's settings
  // (chat_model_settings.h).
  ChatModelSettings& models() { return models_; }
  const ChatModelSettings& models() const { return models_; }
  // The lists of threads the computer gives on request (chat_thread_lists.h).
  ChatThreadLists& threadLists() { return lists_; }
  const ChatThreadLists& threadLists() const { return lists_; }
  // The catalog requests and the first synchronisation (chat_sync.h).
  ChatSync& sync() { return sync_; }
  const ChatSync& sync() const { return sync_; }
  // The running turns and the selected chat's turn controls (chat_turns.h).
  ChatTurns& turns() { return turns_; }
  const ChatTurns& turns() const { return turns_; }
  // The person's texts, local lines, attachment copies and file signals,
  // and the outbox of texts the computer has not answered (chat_sending.h).
  ChatSending& sending() { return sending_; }
  const ChatSending& sending() const { return sending_; }
  // The selected room's window: the history views, older history, the
  // draft and scroll position, clearing and entering the room again
  // (chat_history_window.h).
  ChatHistoryWindow& window() { return window_; }
  const ChatHistoryWindow& window() const { return window_; }
  // Opening a held room, a thread, a new or worktree chat, or the chat an
  // approval waits in (chat_opening.h).
  ChatOpening& opening() { return opening_; }
  const ChatOpening& opening() const { return opening_; }

  // --- Connection (project_chat_client_connection.cpp) ---

  // Connects to the computer the credentials name, replacing the current
  // connection unless that one runs for the same computer with the same
  // relay, device record and keys (a computer paired again gets a new
  // connection at once); without credentials (or without the computer's key)
  // disconnects and shows "Choose a computer". During a call only the same
  // computer, or no computer, may be chosen.
  void connect(const std::optional<RelayCredentials>& credentials);
  // The send path of every packet but the acknowledgements: true when the
  // bytes reached `localSend` or the chat channel; while not ready the
  // packet is dropped.
  bool sendPacket(const ChatPacket& packet);
  // Acknowledges a delivered packet: queued, and sent with the others of
  // the same pass of the loop once that pass has handled what came in, in
  // the order they were queued, one "lineAck" each.
  void acknowledge(const Uuid& request);
  // Sends the queued acknowledgements now (dropped while not ready: the
  // computer sends those packets again).
  void sendAcknowledgements();

  // --- The packet dispatcher (project_chat_client_dispatch.cpp) ---

  // Every packet from the computer, or made here, goes through it: a table
  // of kinds compared exactly, in order; an unknown kind is ignored, and the
  // client never answers a packet with an error.
  void handlePacket(const ChatPacket& packet);

  // --- The selected chat and its approvals (project_chat_client_selection.cpp) ---

  // The computer's identifier in scopes: the link's peer, else the cache's.
  std::optional<std::string> currentHostID() const;
  // Which computer, project and room a git or file operation is for.
  std::optional<ChatWorkspaceScope> workspaceScope() const;
  // The approvals waiting for the person: the selected chat's and the
  // others', and the answers to them.
  ChatApprovals& pendingApprovals() { return approvals_; }
  const ChatApprovals& pendingApprovals() const { return approvals_; }
  // The selected room's live settings, when the computer sent any.
  std::optional<ChatThreadLiveSettings> currentThreadSettings() const;
  // The Codex thread of a room, from memory or the host index.
  std::optional<std::string> roomThreadID(const Uuid& roomID) const;
  // Whether anything is going on that the application should stay awake for.
  bool hasActiveWork() const;

  // --- Sending and attachments (ChatSending, chat_sending.h) ---

  static constexpr std::size_t kOutboxLimit = ChatOutbox::kLimit;
  static constexpr std::size_t kPostedTextsLimit = ChatOutbox::kPostedTextsLimit;
  static constexpr std::size_t kMaxTextBytes = ChatSending::kMaxTextBytes;
  static constexpr const char* kWaitingToSend = ChatSending::kWaitingToSend;

  // --- Turns (ChatTurns, chat_turns.h) ---

  static constexpr const char* kWaitingForApproval = ChatTurns::kWaitingForApproval;
  static constexpr const char* kReplying = ChatTurns::kReplying;
  static constexpr const char* kWorking = ChatTurns::kWorking;
  static constexpr const char* kConnectAndChooseAProject = ChatTurns::kConnectAndChooseAProject;

  // --- Room resolution, forks and model settings (project_chat_client_resolution.cpp) ---

  // The room a packet about a thread belongs to.
  std::optional<Uuid> resolveRoomID(const ChatPacket& packet);
  std::optional<Uuid> roomIDForThread(const std::string& threadID) const;

  // --- The application's foreground and background (project_chat_client_lifecycle.cpp) ---

  void didEnterBackground();
  // Reconnects are held back until the application is in the foreground again.
  void willSuspendInBackground();
  // Checks the connection (a relay probe and a response check) or, after a
  // suspension or without a live channel, rebuilds it.
  void willEnterForeground();
  // Reconnects and waits, within `timeout`, until synchronisation data came
  // and settled: true when it settled or data arrived, false without a link.
  Task<bool> refreshInBackground(Seconds timeout = kBackgroundRefreshTimeout);

  // --- The views' room operations (project_chat_client_rooms.cpp) ---

  // The project's name, "Chat" when it is not known.
  std::string projectName(const std::optional<std::string>& projectID) const;

  // --- Git on the computer (ChatGitRequests, chat_git_requests.h) ---

  static constexpr Seconds kGitRequestTimeout = ChatGitRequests::kTimeout;

  // --- Model settings (ChatModelSettings, chat_model_settings.h) ---

  static constexpr Seconds kModelRequestTimeout = ChatModelSettings::kRequestTimeout;
  static constexpr const char* kModel = ChatModelSettings::kModel;
  static constexpr const char* kDefaultEffort = ChatModelSettings::kDefaultEffort;
  static constexpr const char* kDefaultAccess = ChatModelSettings::kDefaultAccess;
  static constexpr const char* kDefaultApprovalPolicy = ChatModelSettings::kDefaultApprovalPolicy;

  // --- The rooms' histories (project_chat_client_sync.cpp) ---

  static constexpr const char* kUpdateHost = ChatSync::kUpdateHost;
  static constexpr const char* kChatArchivedOnMac = "Chat archived on the computer";
  // A long line sent in parts is given up beyond this many bytes.
  static constexpr std::int64_t kMaxPartialTextBytes = 16000000;
  // Lines one paged reply may gather: the host pages by 20 line items.
  static constexpr std::size_t kPagedReplyLineLimit = 20;
  // After a thread's history came: when it may be asked for again.
  static constexpr Seconds kThreadRefreshInterval{60};
  static constexpr Seconds kLiveStreamThreadRefreshInterval{600};
  // After a failed request about a thread: no refresh of it before then.
  static constexpr Seconds kFailedThreadRefreshDelay{20};

  // --- Thread lists (ChatThreadLists, chat_thread_lists.h) ---

  static constexpr const char* kChatRestored = ChatThreadLists::kChatRestored;

  // --- The person's renames and deletions (project_chat_client_thread_edits.cpp) ---

  // The trimmed title's first 60 characters; a blank one changes nothing.
  // Kept for the computer until its catalog shows it.
  void renameRoom(const Uuid& roomID, const std::string& title);
  // Deletes the chat here and asks the computer to delete its thread.
  void deleteRoom(const Uuid& roomID);
  // The same, and the thread is no longer synchronised.
  void excludeAndDeleteRoom(const Uuid& roomID);

  // --- The rooms' registry and the index's edits (project_chat_client_index.cpp) ---

  // The computer's rooms, their store and the side bar's groups: pins,
  // collapsed groups, previews and the synchronised projects are asked of it.
  ChatRoomRegistry& roomRegistry() { return registry_; }
  const ChatRoomRegistry& roomRegistry() const { return registry_; }
  // Synchronises the other projects only; this one's rooms go.
  void unsyncProject(const std::string& projectID);
  // Removes everything this device holds of a computer's chats; for the
  // current one the published state empties and nothing is saved, and the
  // client stays bound to it.
  void forgetHost(const std::string& hostID);
  // Whether an approval belongs to a room: by the room it names, else by
  // the thread.
  static bool approvalMatchesRoom(const CachedRoomSummary& summary, const ChatApproval& approval,
                                  const std::optional<std::string>& threadID);

  // --- The in-process connection and voice (project_chat_client_local.cpp) ---

  static constexpr Seconds kLocalRefreshInterval{10};
  static constexpr Seconds kLiveStreamLocalRefreshInterval{25};
  static constexpr const char* kYourVoice = ChatCalls::kYourVoice;

  // Packets go to `send` instead of a relay: the client is ready at once,
  // sends the thread edits still pending, and refreshes the chat on screen
  // until `localSend` is cleared. Another host's cache is loaded first.
  void connectLocal(const std::string& hostID, std::function<void(const ChatPacket&)> send);
  void connectLocal(std::function<void(const ChatPacket&)> send) {
    connectLocal("local", std::move(send));
  }

  // --- Voice calls (ChatCalls, chat_calls.h) ---

  static constexpr const char* kCalling = ChatCalls::kCalling;
  static constexpr const char* kCallTimedOut = ChatCalls::kCallTimedOut;
  static constexpr const char* kInCall = ChatCalls::kInCall;
  static constexpr const char* kInCallLegacy = ChatCalls::kInCallLegacy;
  static constexpr Seconds kDialTimeout = ChatCalls::kDialTimeout;
  static constexpr std::size_t kCallContextLines = ChatCalls::kContextLines;
  static constexpr std::size_t kCallContextScalars = ChatCalls::kContextScalars;

  // --- The local cache (project_chat_client_persistence.cpp) ---

  // Makes the computer's cache the current one, writing what is pending for
  // the previous one first; the same computer's cache is read again without
  // resetting the session.
  void useStorageHost(const std::string& hostID);

 private:
  friend struct ProjectChatClientTestAccess;

  struct ThreadRequest {
    Uuid id;
    MonotonicTime started;
    Uuid room;
    bool older = false;
    std::vector<ChatLine> page;
  };
  struct PartialText {
    Uuid line;
    Bytes bytes;
  };

  ProjectChatClient(EventLoop& loop, Parts parts);

  // --- State (project_chat_client.cpp) ---
  SelectedChat selectedChat() const { return {room.get(), project.get(), thread.get()}; }
  // No chat selected: its room, lines, draft and scroll position published empty.
  void clearSelection();
  // A thread runs while its settings name a turn.
  static bool hasActiveTurn(const ChatThreadLiveSettings& settings) {
    return ChatTurns::hasActiveTurn(settings);
  }
  void clearSyncStateIfDisconnected();
  void resetSessionState();

  // --- Connection (project_chat_client_connection.cpp) ---
  void tearDownConnection();
  void resetToNoMac();
  // The client's part of an open channel: what waited for it is sent.
  void channelDidOpen(const std::string& hostID);
  void cancelTask(std::optional<TaskHandle>& task);

  // --- Rooms and their lines (project_chat_client_rooms.cpp) ---
  // How a changed room reaches the store: at once (the user's own lines), or
  // by the debounced save (the computer's lines, which come packet after
  // packet while Codex answers).
  enum class RoomSave { now, debounced };
  // Merges a batch of lines into a room (created when needed) where memory
  // holds it, saves it and republishes the selected room's window.
  void appendLine(std::vector<ChatLine> incoming, const Uuid& roomID,
                  const std::optional<std::string>& projectID,
                  const std::optional<std::string>& threadID,
                  const std::optional<std::string>& title, const std::optional<std::string>& turnID,
                  RoomSave save = RoomSave::now);
  // Makes the room the selected chat.
  void enterRoom(const CachedChatRoom& room, bool remember);
  // The selected room in memory, made from what is published when nothing
  // holds it yet.
  CachedChatRoom& loadedSelectedRoom();

  // --- The local cache (project_chat_client_persistence.cpp) ---
  void loadHostCache(const std::string& hostID);

  // --- The packet dispatcher (project_chat_client_dispatch.cpp) ---
  // A handler is the client's own, or hands the packet to the part it is for.
  using PacketHandler = void (*)(ProjectChatClient&, const ChatPacket&);
  struct PacketRow {
    std::string_view kind;
    // None: a kind the client knows that changes nothing yet.
    PacketHandler handle = nullptr;
  };
  static std::span<const PacketRow> packetRows();
  void onPong(const ChatPacket& packet);
  void onWorkspacePart(const ChatPacket& packet);
  void onApprovalRequest(const ChatPacket& packet);
  void onApprovalClosed(const ChatPacket& packet) { approvals_.close(packet.request); }
  void onThreadSettingsChanged(const ChatPacket& packet);
  void onTurnChanges(const ChatPacket& packet);
  void onThreadUpdated(const ChatPacket& packet);
  void onAck(const ChatPacket& packet);
  void onRejected(const ChatPacket& packet);
  // An "opened": the open that waits gets it first, else the call's room.
  void onOpened(const ChatPacket& packet);
  void onThread(const ChatPacket& packet);
  void onLines(const ChatPacket& packet);
  void onModelConfigChanged(const ChatPacket& packet);
  void onModelConfigResult(const ChatPacket& packet);
  // The computer's capabilities and projects, and errors
  // (project_chat_client_catalog.cpp).
  void onCatalog(const ChatPacket& packet);
  void onError(const ChatPacket& packet);
  // A batch of a thread's history (project_chat_client_sync.cpp).
  void onThreadDelta(const ChatPacket& packet);
  // "opened" and "thread": settings, queue, and the room created or updated.
  CachedChatRoom storeAnnouncedRoom(const ChatPacket& packet);
  void setRoomSettings(const Uuid& roomID, const ChatThreadLiveSettings& settings,
                       const std::optional<std::string>& threadID);
  void onFileSignalPacket(const ChatPacket& packet);

  // --- A thread's pages (project_chat_client_window.cpp) ---
  // Asks the computer for a thread's new turns or, with a cursor, an older page.
  void requestThreadSync(const CachedChatRoom& room, const std::string& projectID,
                         const std::string& threadID,
                         const std::optional<ChatHistoryCursor>& cursor);

  // --- Deleting rooms (project_chat_client_catalog.cpp) ---
  // Removes one room from memory, the index and the store; with `notifyHost`
  // the computer is asked to delete its thread, which stays hidden from
  // later catalogs until one no longer lists it.
  void deleteRooms(const Uuid& room, bool notifyHost);

  // --- The rooms' histories (project_chat_client_sync.cpp) ---
  // A room the first synchronisation's choice left out: its thread's
  // requests end, and the selection when it was selected.
  void leaveRoom(const CachedRoomSummary& summary);
  // Reassembles a long line sent in parts into `delta`'s one line; false
  // while parts are missing or when a part did not fit.
  bool takeTextPart(ChatPacket& delta, const std::string& threadID);

  // --- Room resolution, forks and model settings (project_chat_client_resolution.cpp) ---
  void applyThreadForked(const ChatPacket& packet);
  std::optional<Uuid> roomIDForOptionalThread(const std::optional<std::string>& threadID) const;

  // --- The computer's turns in the rooms (project_chat_client_merge.cpp) ---
  // A "lines" packet or history page into room `roomID`: merged, saved
  // unless nothing changed, and republished when selected. `older`: the
  // page answers a request for older history (20 more lines are shown).
  void mergeIncomingLines(const ChatPacket& packet, const Uuid& roomID, bool older);
  // A piece of a running turn ("streamDelta") and a segment's whole trace
  // ("traceUpdated"): the turn's room is made when needed, its thread marked
  // running, and the room saved after the quiet period.
  void applyStreamDelta(const ChatPacket& packet);
  void applyTraceUpdate(const ChatPacket& packet);
  // A turn started or ended ("turnStateChanged"): the running threads and
  // live settings follow; once the room's thread runs nothing, what still
  // streams ends and the finished turns fold, saved at once.
  void applyTurnStateChange(const ChatPacket& packet);
  // The room a streamed packet of `turnID` goes to, made when needed, with
  // the packet's project and thread; its thread marked running when
  // `running`. Where `loadedRooms_` holds it; null when the packet names no
  // room.
  CachedChatRoom* turnRoom(const ChatPacket& packet, const std::string& turnID, bool running);
  // Stores a room a streamed packet changed in place and arms its debounced
  // save.
  void storeStreamedRoom(CachedChatRoom& changed);

  // --- The in-process connection (project_chat_client_local.cpp) ---
  static Task<void> periodicRefreshLoop(std::weak_ptr<ProjectChatClient> client);

  // --- Refresh and thread edits (project_chat_client_refresh.cpp) ---
  void refreshCurrentRoom();
  void flushPendingThreadEdits();

  // --- Foreground and background (project_chat_client_lifecycle.cpp) ---
  void resumeConnection(bool force);
  // The chat on screen, the catalog and the selected room asked for anew.
  void refreshAfterResume();
  bool isSyncSettled(std::optional<MonotonicTime> readySince) const;

  MonotonicTime after(Seconds delay) const;

  EventLoop& loop_;

  // --- Plain state ---

  // The parts with state of their own.
  ChatTerminals terminals_;
  ChatGitRequests git_;
  ChatCalls calls_;
  ChatModelSettings models_;
  ChatThreadLists lists_;
  ChatApprovals approvals_;
  ChatTurns turns_;
  ChatConnection connection_;

  // Liveness.
  ChatPacketAssembler assembler_;
  bool isInBackground_ = false;
  std::optional<MonotonicTime> backgroundedAt_;
  std::uint64_t syncGeneration_ = 0;
  // The in-process connection's refresh.
  std::optional<TaskHandle> localRefresh_;
  // Opening chats, and the catalog merged into the host index.
  ChatOpening opening_;
  ChatCatalog catalog_;
  // History paging, by thread id where not said otherwise.
  std::map<std::string, ThreadRequest> threadSyncRequests_;
  std::optional<Uuid> deferredOlderRoom_;
  std::map<std::string, MonotonicTime> threadRefreshAfter_;
  std::map<std::string, PartialText> partialSyncText_;
  // The local cache: the computer's rooms and their store.
  ChatRoomRegistry registry_;
  // Reaches the rooms through the registry, so it comes after it.
  ChatSync sync_;
  // Texts, attachments and file signals: the rooms through the registry.
  ChatSending sending_;
  // The selected room's window, its draft and scroll position.
  ChatHistoryWindow window_;
  // The requests acknowledged in this pass of the loop, in order, and
  // whether their sending is queued on the loop.
  std::vector<Uuid> outgoingAcks_;
  bool acksPosted_ = false;
};

}  // namespace hx
