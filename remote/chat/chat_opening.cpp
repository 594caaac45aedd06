// Opening a chat: a held room, a thread the computer knows, a new chat in a
// project or a worktree, the chat an approval waits in, and a room not held,
// asked of the computer with the time limit of its answer.

#include "remote/chat/chat_opening.h"

#include <algorithm>

#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// The name of the first listed project with that id, else "New chat".
std::string newChatTitle(const std::vector<ChatChoice>& projects, const std::string& projectID) {
  const auto found = std::ranges::find(projects, projectID, &ChatChoice::id);
  return found == projects.end() ? std::string(ChatOpening::kNewChat) : found->name;
}

std::string trimmed(const std::string& text) {
  constexpr const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

ChatOpening::ChatOpening(EventLoop& loop, ChatRoomRegistry& registry, Shown shown, Link link)
    : loop_(loop), registry_(registry), shown_(shown), link_(std::move(link)) {}

ChatOpening::~ChatOpening() {
  if (timeout_) timeout_->cancel();
}

// --- Opening a chat ----------------------------------------------------------------------

void ChatOpening::openApprovalChat(const ChatApproval& approval) {
  if (approval.room && registry_.room(*approval.room)) {
    return openChat(std::nullopt, approval.room, std::nullopt);
  }
  if (hasText(approval.threadID)) {
    if (const auto summary =
            ChatRooms::firstSummaryForThread(registry_.index().rooms, *approval.threadID)) {
      return openChat(std::nullopt, summary->id, std::nullopt);
    }
    if (hasText(approval.projectID)) {
      addSyncedProject(*approval.projectID);
      return openChat(approval.projectID, std::nullopt, approval.threadID);
    }
  }
  if (approval.room) openChat(approval.projectID, approval.room, approval.threadID);
}

void ChatOpening::addSyncedProject(const std::string& projectID) {
  if (!registry_.index().hasCompletedInitialSync ||
      registry_.index().syncedProjectIDs.contains(projectID))
    return;
  registry_.index().syncedProjectIDs.insert(projectID);
  registry_.saveIndex();
}

void ChatOpening::sendOpen(const Uuid& roomID, const std::optional<std::string>& projectID,
                           const std::optional<std::string>& threadID) {
  if (!link_.ready()) return;
  ChatPacket open{.kind = "open"};
  open.room = roomID;
  open.project = projectID;
  open.thread = threadID;
  link_.send(open);
}

void ChatOpening::enterOpenedRoom(const CachedChatRoom& opened) {
  stopWaiting();
  link_.enter(opened);
}

void ChatOpening::openChat(const std::optional<std::string>& projectID,
                           const std::optional<Uuid>& roomID,
                           const std::optional<std::string>& threadID) {
  registry_.flush();
  link_.leaveHistory();

  if (roomID) {
    if (const auto held = registry_.room(*roomID)) {
      enterOpenedRoom(*held);
      sendOpen(held->id, held->project, held->thread);
      link_.syncRoom(held->id, true);
      return;
    }
    if (!link_.ready()) return;
    ChatPacket open{.kind = "open"};
    open.room = roomID;
    open.project = projectID;
    open.thread = threadID;
    switching_ = true;
    pending_ = open.request;
    if (timeout_) timeout_->cancel();
    timeout_ = spawn(loop_, expire(self_, open.request), "chat open time-out");
    link_.send(open);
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
        link_.syncRoom(held->id, true);
        return;
      }
    }
    if (!link_.ready()) {
      shown_.notice.set(kMacIsOffline);
      return;
    }
    CachedChatRoom made{.id = registry_.stableRoomID(*projectID, *threadID),
                        .project = projectID,
                        .title = ChatRooms::projectName(shown_.projects.get(), projectID),
                        .thread = threadID,
                        .updatedAt = ChatRooms::kDistantPast};
    const auto& nodes = shown_.syncCandidateNodes.get();
    const auto node = std::ranges::find(nodes, *projectID, &CatalogProjectNode::projectID);
    if (node != nodes.end()) {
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
    link_.syncRoom(made.id, true);
    return;
  }

  addSyncedProject(*projectID);
  const CachedChatRoom made{.id = Uuid::random(),
                            .project = projectID,
                            .title = newChatTitle(shown_.projects.get(), *projectID),
                            .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  enterOpenedRoom(made);
  sendOpen(made.id, made.project, std::nullopt);
}

std::optional<Uuid> ChatOpening::newChat() {
  const SelectedChat selected = link_.selected();
  if (selected.room) return selected.room;
  std::optional<std::string> projectID = selected.project;
  if (!projectID && !shown_.projects->empty()) projectID = shown_.projects->front().id;
  if (projectID) {
    openChat(projectID, std::nullopt, std::nullopt);
    return link_.selected().room;
  }
  const CachedChatRoom made{.id = Uuid::random(), .title = kNewChat, .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  link_.enter(made);
  return made.id;
}

void ChatOpening::newWorktreeChat(const std::string& projectID,
                                  const std::optional<std::string>& branch) {
  addSyncedProject(projectID);
  const std::string name = branch ? trimmed(*branch) : std::string();
  const CachedChatRoom made{.id = Uuid::random(),
                            .project = projectID,
                            .title = newChatTitle(shown_.projects.get(), projectID) + " · " +
                                     (name.empty() ? kWorktree : name),
                            .updatedAt = loop_.wallNow()};
  registry_.mutate(made, false, false);
  enterOpenedRoom(made);
  if (!link_.ready()) return;
  ChatPacket open{.kind = "open"};
  open.room = made.id;
  open.project = projectID;
  open.worktreeBranch = branch.value_or("");
  link_.send(open);
}

// --- The computer's answer ---------------------------------------------------------------

bool ChatOpening::answerOpened(const ChatPacket& packet) {
  if (pending_ != packet.request || !packet.room) return false;
  stopWaiting();
  const CachedChatRoom opened = link_.storeAnnounced(packet);
  link_.enter(opened);
  link_.syncRoom(opened.id, false);
  return true;
}

void ChatOpening::endOpen(const Uuid& request) {
  if (pending_ == request) stopWaiting();
}

void ChatOpening::reset() { stopWaiting(); }

void ChatOpening::stopWaiting() {
  switching_ = false;
  pending_.reset();
  if (timeout_) timeout_->cancel();
  timeout_.reset();
}

// An open the computer never answers would leave the client switching, and
// sends are held back while it switches.
Task<void> ChatOpening::expire(std::weak_ptr<ChatOpening*> weak, Uuid request) {
  co_await sleepFor(co_await currentLoop(), kTimeout);
  const auto self = weak.lock();
  if (!self || (*self)->pending_ != request) co_return;
  ChatOpening& opening = **self;
  // This task is ending: stopping the wait must not cancel it.
  opening.timeout_.reset();
  opening.stopWaiting();
  opening.shown_.notice.set(kTimedOut);
}

}  // namespace hx
