#include "remote/chat/chat_thread_edits.h"

#include <algorithm>
#include <map>
#include <set>

#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

bool hasThreadID(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

ChatThreadEdits::ChatThreadEdits(ChatRoomRegistry& registry, Link link)
    : registry_(registry), link_(std::move(link)) {}

void ChatThreadEdits::renameRoom(const Uuid& roomID, const std::string& title) {
  const auto name = ChatRooms::titleSnippet(title);
  if (!name) return;
  std::optional<std::string> projectID;
  std::optional<std::string> threadID;
  bool indexed = false;
  if (const auto summary =
          std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
      summary != registry_.index().rooms.end()) {
    summary->title = *name;
    projectID = summary->project;
    threadID = summary->thread;
    indexed = true;
  }
  if (auto renamed = registry_.room(roomID)) {
    renamed->title = *name;
    if (!indexed) {
      projectID = renamed->project;
      threadID = renamed->thread;
    }
    registry_.mutate(*renamed, false, true);
  }
  if (hasThreadID(threadID)) {
    registry_.index().pendingRenamedThreads[*threadID] = *name;
    link_.renamed(*threadID, *name);
  }
  registry_.saveIndex();
  registry_.publish();
  if (!link_.ready()) return;
  ChatPacket rename{.kind = "renameThread"};
  rename.room = roomID;
  rename.project = projectID;
  rename.thread = threadID;
  rename.text = *name;
  link_.send(rename);
}

void ChatThreadEdits::excludeAndDeleteRoom(const Uuid& roomID) {
  std::optional<std::string> threadID;
  if (const auto summary =
          std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
      summary != registry_.index().rooms.end()) {
    threadID = summary->thread;
  } else if (const CachedChatRoom* loaded = registry_.inMemory(roomID)) {
    threadID = ChatRooms::summaryPreview(*loaded).thread;
  }
  if (hasThreadID(threadID)) registry_.index().excludedThreadIDs.insert(*threadID);
  deleteRoom(roomID, true);
}

void ChatThreadEdits::deleteRoom(const Uuid& roomID, bool notifyHost) {
  const auto summary = std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
  const CachedChatRoom* loaded = registry_.inMemory(roomID);
  std::optional<std::string> projectID;
  std::optional<std::string> threadID;
  if (summary != registry_.index().rooms.end()) {
    projectID = summary->project;
    threadID = summary->thread;
  }
  if (loaded != nullptr) {
    if (!projectID) projectID = loaded->project;
    if (!threadID) threadID = loaded->thread;
  }
  if (hasThreadID(threadID)) {
    link_.forget(*threadID);
    if (notifyHost) {
      registry_.index().pendingDeletedThreadIDs.insert(*threadID);
      registry_.index().pendingRenamedThreads.erase(*threadID);
    }
  }
  registry_.remove(roomID);
  registry_.publish();
  std::optional<CachedChatRoom> next;
  if (link_.selected() == roomID) {
    if (!registry_.index().rooms.empty()) next = registry_.room(registry_.index().rooms.front().id);
    if (next) {
      link_.enter(*next);
    } else {
      link_.clearSelection();
      registry_.index().selected.reset();
      registry_.saveIndex();
    }
  } else {
    registry_.saveIndex();
  }
  if (notifyHost && link_.ready() && hasThreadID(threadID)) {
    ChatPacket deletion{.kind = "deleteThread"};
    deletion.room = roomID;
    deletion.project = projectID;
    deletion.thread = threadID;
    link_.send(deletion);
  }
}

void ChatThreadEdits::resendPending() {
  if (!link_.ready()) return;
  // Copies: a send may reach code that settles the edits.
  for (const std::string& thread :
       std::set<std::string>(registry_.index().pendingDeletedThreadIDs)) {
    ChatPacket deletion{.kind = "deleteThread"};
    deletion.thread = thread;
    link_.send(deletion);
  }
  for (const auto& [thread, title] :
       std::map<std::string, std::string>(registry_.index().pendingRenamedThreads)) {
    ChatPacket rename{.kind = "renameThread"};
    rename.thread = thread;
    rename.text = title;
    link_.send(rename);
  }
}

}  // namespace hx
