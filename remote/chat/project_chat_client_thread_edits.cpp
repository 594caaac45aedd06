// The person's renames and deletions of chats: applied here at once, kept in
// the host index until the computer's catalog shows them settled.

#include <algorithm>

#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

bool hasThreadID(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

void ProjectChatClient::renameRoom(const Uuid& roomID, const std::string& title) {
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
    catalog_.renameThread(*threadID, *name);
  }
  registry_.saveIndex();
  registry_.publish();
  if (!ready.get()) return;
  ChatPacket rename{.kind = "renameThread"};
  rename.room = roomID;
  rename.project = projectID;
  rename.thread = threadID;
  rename.text = *name;
  sendPacket(rename);
}

void ProjectChatClient::deleteRoom(const Uuid& roomID) { deleteRooms(roomID, true); }

void ProjectChatClient::excludeAndDeleteRoom(const Uuid& roomID) {
  std::optional<std::string> threadID;
  if (const auto summary =
          std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
      summary != registry_.index().rooms.end()) {
    threadID = summary->thread;
  } else if (const CachedChatRoom* loaded = registry_.inMemory(roomID)) {
    threadID = ChatRooms::summaryPreview(*loaded).thread;
  }
  if (hasThreadID(threadID)) registry_.index().excludedThreadIDs.insert(*threadID);
  deleteRooms(roomID, true);
}

void ProjectChatClient::deleteRooms(const Uuid& roomID, bool notifyHost) {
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
    pages_.forget(*threadID);
    catalog_.forgetThread(*threadID);
    if (notifyHost) {
      registry_.index().pendingDeletedThreadIDs.insert(*threadID);
      registry_.index().pendingRenamedThreads.erase(*threadID);
    }
  }
  registry_.remove(roomID);
  registry_.publish();
  std::optional<CachedChatRoom> next;
  if (room.get() == roomID) {
    if (!registry_.index().rooms.empty()) next = registry_.room(registry_.index().rooms.front().id);
    if (next) {
      enterRoom(*next, true);
    } else {
      clearSelection();
      registry_.index().selected.reset();
      registry_.saveIndex();
    }
  } else {
    registry_.saveIndex();
  }
  if (notifyHost && ready.get() && hasThreadID(threadID)) {
    ChatPacket deletion{.kind = "deleteThread"};
    deletion.room = roomID;
    deletion.project = projectID;
    deletion.thread = threadID;
    sendPacket(deletion);
  }
}

}  // namespace hx
