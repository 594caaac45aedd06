#pragma once

// The device's end of project chat with one computer: everything it knows of
// that computer's chats and the connection it reaches them through. It lives
// on one event loop and publishes what the views show as its ChatClientState;
// callbacks and tasks hold it weakly. Each concern with state of its own is a
// part beside it (chat_<part>.h) reached through its accessor, as in
// `client.models().selectModel(id)`; what is left is the composition, the
// packet dispatch and the selected chat, in project_chat_client_<concern>.cpp.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_transport.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_packet_assembler.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/codec/uuid.h"
#include "core/media/tailscale_status.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/chat/chat_approvals.h"
#include "remote/chat/chat_background.h"
#include "remote/chat/chat_call_audio.h"
#include "remote/chat/chat_calls.h"
#include "remote/chat/chat_catalog.h"
#include "remote/chat/chat_client_state.h"
#include "remote/chat/chat_connection.h"
#include "remote/chat/chat_git_requests.h"
#include "remote/chat/chat_history_window.h"
#include "remote/chat/chat_local_refresh.h"
#include "remote/chat/chat_model_settings.h"
#include "remote/chat/chat_opening.h"
#include "remote/chat/chat_request_error.h"
#include "remote/chat/chat_sync.h"
#include "remote/chat/chat_sending.h"
#include "remote/chat/chat_terminals.h"
#include "remote/chat/chat_thread_edits.h"
#include "remote/chat/chat_thread_lists.h"
#include "remote/chat/chat_thread_pages.h"
#include "remote/chat/chat_turn_rooms.h"
#include "remote/chat/chat_turns.h"
#include "remote/chat/voice_settings_persistence.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ProjectChatClient : public ChatClientState,
                          public std::enable_shared_from_this<ProjectChatClient> {
 public:
  // The client's own texts.
  static constexpr const char* kCouldNotSaveChats = "Could not save chats.";
  static constexpr const char* kMessageFailed = "Message failed.";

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
  // The Codex model configuration and the selected chat's settings.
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
  // Texts, local lines, attachments, file signals and the outbox (chat_sending.h).
  ChatSending& sending() { return sending_; }
  const ChatSending& sending() const { return sending_; }
  // The selected room's history views, older pages, draft and scroll position.
  ChatHistoryWindow& window() { return window_; }
  const ChatHistoryWindow& window() const { return window_; }
  // Opening a held room, a thread, a new or worktree chat, an approval's chat.
  ChatOpening& opening() { return opening_; }
  const ChatOpening& opening() const { return opening_; }
  // The person's renames and deletions of chats (chat_thread_edits.h).
  ChatThreadEdits& threadEdits() { return threadEdits_; }
  // Foreground and background, and the refresh a background moment allows.
  ChatBackground& background() { return background_; }
  const ChatBackground& background() const { return background_; }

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

  // --- The selected chat, its approvals and rooms (project_chat_client_selection.cpp) ---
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
  // The room a packet about a thread belongs to.
  std::optional<Uuid> resolveRoomID(const ChatPacket& packet);
  std::optional<Uuid> roomIDForThread(const std::string& threadID) const;

  // --- The views' room operations (project_chat_client_rooms.cpp) ---
  // The project's name, "Chat" when it is not known.
  std::string projectName(const std::optional<std::string>& projectID) const;

  // --- The rooms' registry and the index's edits (project_chat_client_index.cpp) ---
  // The computer's rooms, their store, the side bar's groups and previews.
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

  // --- The in-process connection (project_chat_client_local.cpp) ---
  // Packets go to `send` instead of a relay: the client is ready at once,
  // sends the thread edits still pending, and refreshes the chat on screen
  // until `localSend` is cleared. Another host's cache is loaded first.
  void connectLocal(const std::string& hostID, std::function<void(const ChatPacket&)> send);
  void connectLocal(std::function<void(const ChatPacket&)> send) {
    connectLocal("local", std::move(send));
  }

  // --- The local cache (project_chat_client_persistence.cpp) ---
  // Makes the computer's cache the current one, writing what is pending for
  // the previous one first; the same computer's cache is read again without
  // resetting the session.
  void useStorageHost(const std::string& hostID);

 private:
  friend struct ProjectChatClientTestAccess;

  ProjectChatClient(EventLoop& loop, Parts parts);

  // --- State (project_chat_client.cpp) ---
  SelectedChat selectedChat() const { return {room.get(), project.get(), thread.get()}; }
  // No chat selected: its room, lines, draft and scroll position published empty.
  void clearSelection();
  void clearSyncStateIfDisconnected();
  void resetSessionState();

  // --- Connection (project_chat_client_connection.cpp) ---
  void tearDownConnection();
  void resetToNoMac();
  // The client's part of an open channel: what waited for it is sent.
  void channelDidOpen(const std::string& hostID);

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
  // The table of kinds and the client's own handlers.
  struct Dispatch;
  // "opened" and "thread": settings, queue, and the room created or updated.
  CachedChatRoom storeAnnouncedRoom(const ChatPacket& packet);
  void setRoomSettings(const Uuid& roomID, const ChatThreadLiveSettings& settings,
                       const std::optional<std::string>& threadID);

  // --- Refresh (project_chat_client_refresh.cpp) ---
  void refreshCurrentRoom();
  // The chat on screen, the catalog and the selected room asked for anew.
  void refreshAfterResume();
  // Before the first synchronisation completed, its sheet is offered again.
  void offerInitialSyncAgain();

  EventLoop& loop_;

  // The parts with state of their own.
  ChatTerminals terminals_;
  ChatGitRequests git_;
  ChatCalls calls_;
  ChatModelSettings models_;
  ChatThreadLists lists_;
  ChatApprovals approvals_;
  ChatTurns turns_;
  ChatConnection connection_;
  ChatBackground background_;

  // Liveness.
  ChatPacketAssembler assembler_;
  ChatLocalRefresh localRefresh_;
  // Opening chats, and the catalog merged into the host index.
  ChatOpening opening_;
  ChatCatalog catalog_;
  // The local cache: the computer's rooms and their store.
  ChatRoomRegistry registry_;
  // Reaches the rooms through the registry, so it comes after it.
  ChatSync sync_;
  // The threads' history requests and their answers.
  ChatThreadPages pages_;
  // Texts, attachments and file signals: the rooms through the registry.
  ChatSending sending_;
  // The selected room's window, its draft and scroll position.
  ChatHistoryWindow window_;
  // Reaches the registry and the window, so it comes after them.
  ChatTurnRooms turnRooms_;
  ChatThreadEdits threadEdits_;
  // The requests acknowledged in this pass of the loop, in order, and
  // whether their sending is queued on the loop.
  std::vector<Uuid> outgoingAcks_;
  bool acksPosted_ = false;
};

}  // namespace hx
