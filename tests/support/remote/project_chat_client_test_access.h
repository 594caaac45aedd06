#pragma once

// The chat client's plain state, for tests that set up what only other parts
// of the client (or the host's answers) set otherwise, and read what the
// views never see.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/chat/project_chat_client.h"

namespace hx {

// The rooms' registry's own state, for the same tests.
struct ChatRoomRegistryTestAccess {
  static std::optional<std::string>& hostID(ChatRoomRegistry& r) { return r.hostID_; }
  static std::map<Uuid, CachedChatRoom>& held(ChatRoomRegistry& r) { return r.held_; }
  static const std::map<Uuid, CachedChatRoom>& unsavedBaselines(const ChatRoomRegistry& r) {
    return r.saves_.unsavedBaselines();
  }
  static const std::optional<Uuid>& dirty(const ChatRoomRegistry& r) { return r.dirty_; }
};

// The threads' history requests, for tests that set up or read what only
// the computer's answers change.
struct ChatThreadPagesTestAccess {
  static std::map<std::string, ChatThreadPages::Request>& requests(ChatThreadPages& p) {
    return p.requests_;
  }
  static std::map<std::string, ChatThreadPages::PartialText>& partialText(ChatThreadPages& p) {
    return p.partialText_;
  }
  static std::map<std::string, MonotonicTime>& refreshAfter(ChatThreadPages& p) {
    return p.refreshAfter_;
  }
  static std::optional<Uuid>& deferredOlderRoom(ChatThreadPages& p) { return p.deferredOlderRoom_; }
};

// The window's views on screen, for tests that put one there without
// showing the room.
struct ChatHistoryWindowTestAccess {
  static std::set<Uuid>& views(ChatHistoryWindow& w) { return w.views_; }
};

// The open that waits for the computer, for tests that put one there or
// read whether sends are held back.
struct ChatOpeningTestAccess {
  static std::optional<Uuid>& pending(ChatOpening& o) { return o.pending_; }
  static bool& switching(ChatOpening& o) { return o.switching_; }
};

// The background's own state, for tests that read when the application left
// the foreground or count the synchronisation answers.
struct ChatBackgroundTestAccess {
  static std::uint64_t& generation(ChatBackground& b) { return b.generation_; }
  static std::optional<MonotonicTime> backgroundedAt(const ChatBackground& b) {
    return b.backgroundedAt_;
  }
};

// The in-process connection's refresh task.
struct ChatLocalRefreshTestAccess {
  static std::optional<TaskHandle>& task(ChatLocalRefresh& r) { return r.task_; }
};

struct ProjectChatClientTestAccess {
  using Client = ProjectChatClient;
  using ThreadRequest = ChatThreadPages::Request;
  using PartialText = ChatThreadPages::PartialText;

  static ChatOutbox& outbox(Client& c) { return c.sending_.outbox(); }
  static std::optional<std::string>& storageHostID(Client& c) {
    return ChatRoomRegistryTestAccess::hostID(c.registry_);
  }
  static std::map<Uuid, CachedChatRoom>& loadedRooms(Client& c) {
    return ChatRoomRegistryTestAccess::held(c.registry_);
  }
  static std::map<std::string, ThreadRequest>& threadSyncRequests(Client& c) {
    return ChatThreadPagesTestAccess::requests(c.pages_);
  }
  static std::map<std::string, PartialText>& partialSyncText(Client& c) {
    return ChatThreadPagesTestAccess::partialText(c.pages_);
  }
  static std::map<Uuid, CachedRoomSummary>& initialInFlightRooms(Client& c) {
    return c.sync_.inFlightRooms_;
  }
  static std::vector<CachedRoomSummary>& initialRooms(Client& c) { return c.sync_.initialRooms_; }
  static bool& initialSyncDeferredForSession(Client& c) { return c.sync_.deferredForSession_; }
  static std::optional<Uuid>& catalogRequest(Client& c) { return c.sync_.catalogRequest_; }
  static std::optional<Uuid>& pending(Client& c) {
    return ChatOpeningTestAccess::pending(c.opening_);
  }
  static bool& switching(Client& c) { return ChatOpeningTestAccess::switching(c.opening_); }
  static std::set<Uuid>& historyViews(Client& c) {
    return ChatHistoryWindowTestAccess::views(c.window_);
  }
  static int visibleLimit(const Client& c) { return c.window().visibleCount(); }
  static std::optional<Uuid>& deferredOlderRoom(Client& c) {
    return ChatThreadPagesTestAccess::deferredOlderRoom(c.pages_);
  }
  static MonotonicTime lastResponse(const Client& c) { return c.connection_.lastResponse(); }
  static void setLastResponse(Client& c, MonotonicTime at) { c.connection_.heard(at); }
  static MonotonicTime nextCatalogRefresh(const Client& c) { return c.sync_.nextCatalogRefresh_; }
  static std::uint64_t& syncGeneration(Client& c) {
    return ChatBackgroundTestAccess::generation(c.background_);
  }
  static std::map<std::string, MonotonicTime>& threadRefreshAfter(Client& c) {
    return ChatThreadPagesTestAccess::refreshAfter(c.pages_);
  }
  static std::set<std::string>& possiblyTruncatedProjects(Client& c) {
    return c.sync_.possiblyTruncatedProjects_;
  }
  static std::optional<Uuid>& initialConfigRequest(Client& c) { return c.sync_.configRequest_; }
  static bool initialConfigCompleted(const Client& c) { return c.sync_.configCompleted_; }
  static int initialNextRoomIndex(const Client& c) { return c.sync_.nextRoomIndex_; }
  static bool initialTimeoutPending(const Client& c) {
    return c.sync_.timeout_ && !c.sync_.timeout_->done();
  }
  static void requestNextInitialRooms(Client& c) { c.sync_.requestNextInitialRooms(); }
  // The in-process connection's refresh.
  static std::optional<TaskHandle>& retry(Client& c) {
    return ChatLocalRefreshTestAccess::task(c.localRefresh_);
  }
  static void deleteRooms(Client& c, const Uuid& room, bool notifyHost) {
    c.threadEdits_.deleteRoom(room, notifyHost);
  }

  // Rooms and the local cache.
  static void appendLine(Client& c, std::vector<ChatLine> incoming, const Uuid& room,
                         const std::optional<std::string>& project = std::nullopt,
                         const std::optional<std::string>& thread = std::nullopt,
                         const std::optional<std::string>& title = std::nullopt,
                         const std::optional<std::string>& turnID = std::nullopt) {
    c.appendLine(std::move(incoming), room, project, thread, title, turnID);
  }
  static void mergeIncomingLines(Client& c, const ChatPacket& packet, const Uuid& room,
                                 bool older = false) {
    c.turnRooms_.mergeIncomingLines(packet, room, older);
  }
  static void enterRoom(Client& c, const CachedChatRoom& room, bool remember = false) {
    c.enterRoom(room, remember);
  }
  static void requestThreadSync(Client& c, const CachedChatRoom& room,
                                const std::optional<ChatHistoryCursor>& cursor) {
    c.pages_.request(room, *room.project, *room.thread, cursor);
  }
  static void loadHostCache(Client& c, const std::string& hostID) { c.loadHostCache(hostID); }
  static const std::map<Uuid, CachedChatRoom>& unsavedBaselines(const Client& c) {
    return ChatRoomRegistryTestAccess::unsavedBaselines(c.registry_);
  }
  static const std::optional<Uuid>& dirtyRoomID(const Client& c) {
    return ChatRoomRegistryTestAccess::dirty(c.registry_);
  }

  static void setInitialTimeout(Client& c, TaskHandle task) { c.sync_.timeout_ = task; }

  // The connection.
  static const std::shared_ptr<RelaySession>& link(const Client& c) {
    return c.connection_.session();
  }
  static const std::shared_ptr<ChatPeerChannel>& peerChannel(const Client& c) {
    return c.connection_.channel();
  }
  static int peerReconnectAttempt(const Client& c) { return c.connection_.reconnectAttempt(); }
  static bool reconnectPending(const Client& c) { return c.connection_.reconnectPending(); }
  static bool watchdogPending(const Client& c) { return c.connection_.watchdogPending(); }
  static bool foregroundProbePending(const Client& c) { return c.connection_.probePending(); }
  static bool isInBackground(const Client& c) { return c.background_.isInBackground(); }
  static std::optional<MonotonicTime> backgroundedAt(const Client& c) {
    return ChatBackgroundTestAccess::backgroundedAt(c.background_);
  }
  static std::optional<MonotonicTime> backgroundSuspendedAt(const Client& c) {
    return c.connection_.suspendedAt();
  }
};

}  // namespace hx
