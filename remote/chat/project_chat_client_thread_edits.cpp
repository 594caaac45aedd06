// The person's renames and deletions of chats: applied here at once, kept in
// the host index until the computer's catalog shows them settled.

#include <algorithm>

#include "remote/chatrooms/chat_room_rules.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::renameRoom(const Uuid& roomID, const std::string& title) {
  const auto name = ChatRooms::titleSnippet(title);
  if (!name) return;
  std::optional<std::string> projectID;
  std::optional<std::string> threadID;
  bool indexed = false;
  if (const auto summary = std::ranges::find(hostCache_.rooms, roomID, &CachedRoomSummary::id);
      summary != hostCache_.rooms.end()) {
    summary->title = *name;
    projectID = summary->project;
    threadID = summary->thread;
    indexed = true;
  }
  if (auto renamed = cachedRoom(roomID)) {
    renamed->title = *name;
    if (!indexed) {
      projectID = renamed->project;
      threadID = renamed->thread;
    }
    mutateRoom(*renamed, false, true);
  }
  if (threadID && !threadID->empty()) {
    hostCache_.pendingRenamedThreads[*threadID] = *name;
    renameCatalogThread(*threadID, *name);
  }
  saveHostIndex();
  publishRooms();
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
  if (const auto summary = std::ranges::find(hostCache_.rooms, roomID, &CachedRoomSummary::id);
      summary != hostCache_.rooms.end()) {
    threadID = summary->thread;
  } else if (const auto loaded = loadedRooms_.find(roomID); loaded != loadedRooms_.end()) {
    threadID = ChatRooms::summaryPreview(loaded->second).thread;
  }
  if (threadID && !threadID->empty()) hostCache_.excludedThreadIDs.insert(*threadID);
  deleteRooms(roomID, true);
}

}  // namespace hx
