// The selected chat: its scope, the approvals of it and of other chats, its
// activity, opening a chat (a held room, a thread the computer knows, a new
// chat) and the local lines put into it.

#include <algorithm>

#include "common/relay/relay_session.h"
#include "core/protocol/computer_wording.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

constexpr const char* kNewChat = "New chat";
constexpr const char* kWorktree = "Worktree";
// An open the computer did not answer in time.
constexpr const char* kTimedOut = "Timed out. Try again.";

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// The name of the first listed project with that id, else "New chat".
std::string newChatTitle(const std::vector<ChatChoice>& projects, const std::string& projectID) {
  const auto found = std::ranges::find(projects, projectID, &ChatChoice::id);
  return found == projects.end() ? std::string(kNewChat) : found->name;
}

std::string trimmed(const std::string& text) {
  constexpr const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// --- Scope and approvals ------------------------------------------------------------------

std::optional<std::string> ProjectChatClient::currentHostID() const {
  if (const auto peer = connection_.peerID()) return peer;
  return registry_.hostID();
}

std::optional<ChatWorkspaceScope> ProjectChatClient::workspaceScope() const {
  const auto host = currentHostID();
  if (!host || !project.get() || !room.get()) return std::nullopt;
  return ChatWorkspaceScope{.host = *host, .project = *project.get(), .room = *room.get()};
}

std::optional<std::string> ProjectChatClient::roomThreadID(const Uuid& roomID) const {
  if (const CachedChatRoom* loaded = registry_.inMemory(roomID); loaded && loaded->thread) {
    return loaded->thread;
  }
  const auto summary = std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
  if (summary == registry_.index().rooms.end()) return std::nullopt;
  return summary->thread;
}

void ProjectChatClient::openApprovalChat(const ChatApproval& approval) {
  if (approval.room && registry_.room(*approval.room)) {
    return openChat(std::nullopt, approval.room, std::nullopt);
  }
  if (hasText(approval.threadID)) {
    if (const auto summary = firstSummaryForThread(registry_.index().rooms, *approval.threadID)) {
      return openChat(std::nullopt, summary->id, std::nullopt);
    }
    if (hasText(approval.projectID)) {
      addSyncedProject(*approval.projectID);
      return openChat(approval.projectID, std::nullopt, approval.threadID);
    }
  }
  if (approval.room) openChat(approval.projectID, approval.room, approval.threadID);
}

// --- Opening a chat ----------------------------------------------------------------------

void ProjectChatClient::addSyncedProject(const std::string& projectID) {
  if (!registry_.index().hasCompletedInitialSync ||
      registry_.index().syncedProjectIDs.contains(projectID))
    return;
  registry_.index().syncedProjectIDs.insert(projectID);
  registry_.saveIndex();
}

void ProjectChatClient::sendOpen(const Uuid& roomID, const std::optional<std::string>& projectID,
                                 const std::optional<std::string>& threadID) {
  if (!ready.get()) return;
  ChatPacket open{.kind = "open"};
  open.room = roomID;
  open.project = projectID;
  open.thread = threadID;
  sendPacket(open);
}

void ProjectChatClient::enterOpenedRoom(const CachedChatRoom& opened) {
  switching_ = false;
  pending_.reset();
  cancelTask(openTimeout_);
  enterRoom(opened, true);
}

void ProjectChatClient::openChat(const std::optional<std::string>& projectID,
                                 const std::optional<Uuid>& roomID,
                                 const std::optional<std::string>& threadID) {
  registry_.flush();
  historyProject.set(std::nullopt);
  history.set({});

  if (roomID) {
    if (const auto held = registry_.room(*roomID)) {
      enterOpenedRoom(*held);
      sendOpen(held->id, held->project, held->thread);
      sync_.syncRoomIfNeeded(held->id, true);
      return;
    }
    if (!ready.get()) return;
    ChatPacket open{.kind = "open"};
    open.room = roomID;
    open.project = projectID;
    open.thread = threadID;
    switching_ = true;
    pending_ = open.request;
    cancelTask(openTimeout_);
    openTimeout_ = spawn(loop_, expireOpen(weak_from_this(), open.request), "chat open time-out");
    sendPacket(open);
    return;
  }
  if (!projectID) return;

  if (hasText(threadID)) {
    if (registry_.index().excludedThreadIDs.erase(*threadID) > 0) registry_.saveIndex();
    const auto summary = std::ranges::find_if(
        registry_.index().rooms,
        [&](const CachedRoomSummary& s) { return s.project == projectID && s.thread == threadID; });
    if (summary != registry_.index().rooms.end()) {
      if (const auto held = registry_.room(summary->id)) {
        enterOpenedRoom(*held);
        sendOpen(held->id, held->project, held->thread);
        sync_.syncRoomIfNeeded(held->id, true);
        return;
      }
    }
    if (!ready.get()) {
      notice.set(std::string(ComputerWording::isOffline));
      return;
    }
    CachedChatRoom made{.id = registry_.stableRoomID(*projectID, *threadID),
                        .project = projectID,
                        .title = projectName(projectID),
                        .thread = threadID,
                        .updatedAt = ChatRooms::kDistantPast};
    const auto node =
        std::ranges::find(syncCandidateNodes.get(), *projectID, &CatalogProjectNode::projectID);
    if (node != syncCandidateNodes->end()) {
      const auto session =
          std::ranges::find(node->sessions, *threadID, &CatalogSessionSummary::threadID);
      if (session != node->sessions.end()) {
        made.title = session->title;
        made.updatedAt = session->updatedAt();
      }
    }
    registry_.mutate(made, false, false);
    enterOpenedRoom(made);
    sendOpen(made.id, made.project, made.thread);
    sync_.syncRoomIfNeeded(made.id, true);
    return;
  }

  addSyncedProject(*projectID);
  const CachedChatRoom made{.id = Uuid::random(),
                            .project = projectID,
                            .title = newChatTitle(projects.get(), *projectID),
                            .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  enterOpenedRoom(made);
  sendOpen(made.id, made.project, std::nullopt);
}

// An open the computer never answers would leave the client switching, and
// sends are held back while it switches.
Task<void> ProjectChatClient::expireOpen(std::weak_ptr<ProjectChatClient> weak, Uuid request) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kOpenTimeout);
  const auto client = weak.lock();
  if (!client || client->pending_ != request) co_return;
  client->pending_.reset();
  client->switching_ = false;
  client->notice.set(kTimedOut);
}

std::optional<Uuid> ProjectChatClient::newChat() {
  if (room.get()) return room.get();
  std::optional<std::string> projectID = project.get();
  if (!projectID && !projects->empty()) projectID = projects->front().id;
  if (projectID) {
    openChat(projectID, std::nullopt, std::nullopt);
    return room.get();
  }
  const CachedChatRoom made{.id = Uuid::random(), .title = kNewChat, .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  enterRoom(made, true);
  return made.id;
}

void ProjectChatClient::newWorktreeChat(const std::string& projectID,
                                        const std::optional<std::string>& branch) {
  addSyncedProject(projectID);
  const std::string name = branch ? trimmed(*branch) : std::string();
  const CachedChatRoom made{
      .id = Uuid::random(),
      .project = projectID,
      .title = newChatTitle(projects.get(), projectID) + " · " + (name.empty() ? kWorktree : name),
      .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  enterOpenedRoom(made);
  if (!ready.get()) return;
  ChatPacket open{.kind = "open"};
  open.room = made.id;
  open.project = projectID;
  open.worktreeBranch = branch.value_or("");
  sendPacket(open);
}

// --- Activity and lookups ------------------------------------------------------------------

std::optional<ChatThreadLiveSettings> ProjectChatClient::currentThreadSettings() const {
  if (!room.get()) return std::nullopt;
  const auto found = roomSettings->find(*room.get());
  if (found == roomSettings->end()) return std::nullopt;
  return found->second;
}

bool ProjectChatClient::hasActiveWork() const {
  return ready.get() || turns_.isCurrentTurnActive() || !runningThreadIDs->empty() ||
         !sending_.outbox().empty() || callID->has_value() || !approvals->empty();
}

std::optional<CachedRoomSummary> ProjectChatClient::firstSummaryForThread(
    std::span<const CachedRoomSummary> summaries, std::string_view threadID) {
  const auto found = std::ranges::find_if(
      summaries, [&](const CachedRoomSummary& s) { return s.thread && *s.thread == threadID; });
  if (found == summaries.end()) return std::nullopt;
  return *found;
}

std::optional<CatalogSessionSummary> ProjectChatClient::catalogSession(
    std::span<const CatalogProjectNode> nodes, std::string_view threadID) {
  for (const CatalogProjectNode& node : nodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      if (session.threadID == threadID) return session;
    }
  }
  return std::nullopt;
}

std::optional<Uuid> ProjectChatClient::roomIDForOptionalThread(
    const std::optional<std::string>& threadID) const {
  if (!threadID) return std::nullopt;
  return roomIDForThread(*threadID);
}

}  // namespace hx
