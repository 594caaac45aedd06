#include "remote/chatrooms/chat_room_saves.h"

#include <set>

#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger savesLog("chat");

// A room as the store holds it when nothing of it was ever written: the next
// write against it inserts every line.
CachedChatRoom emptyShell(const CachedChatRoom& room, WallTime now) {
  return CachedChatRoom{.id = room.id,
                        .project = room.project,
                        .title = room.title,
                        .thread = room.thread,
                        .updatedAt = now};
}

}  // namespace

bool ChatRoomSaves::write(const CachedChatRoom& room, std::string_view hostID,
                          const std::optional<CachedChatRoom>& baseline, bool prependingOlder,
                          WallTime now) {
  std::optional<CachedChatRoom> used = baseline;
  if (const auto unsaved = unsavedBaselines_.find(room.id); unsaved != unsavedBaselines_.end()) {
    used = unsaved->second;
  } else if (const auto written = written_.find(room.id); written != written_.end()) {
    used = written->second;
  }
  try {
    store_.saveRoom(room, hostID, used, prependingOlder);
  } catch (const std::exception& e) {
    savesLog.error("room " + room.id.toString() + " not saved: " + e.what());
    if (!unsavedBaselines_.contains(room.id)) {
      unsavedBaselines_.emplace(room.id, used ? std::move(*used) : emptyShell(room, now));
    }
    return false;
  }
  unsavedBaselines_.erase(room.id);
  written_.insert_or_assign(room.id, room);
  return true;
}

void ChatRoomSaves::read(const CachedChatRoom& room) { written_.insert_or_assign(room.id, room); }

void ChatRoomSaves::trimmed(const Uuid& room, std::span<const ChatLine> lines) {
  const auto written = written_.find(room);
  if (written == written_.end()) return;
  std::set<Uuid> kept;
  for (const ChatLine& line : lines) kept.insert(line.id);
  std::erase_if(written->second.lines,
                [&](const ChatLine& line) { return !kept.contains(line.id); });
}

void ChatRoomSaves::forget(const Uuid& room) {
  unsavedBaselines_.erase(room);
  written_.erase(room);
}

void ChatRoomSaves::clear() {
  unsavedBaselines_.clear();
  written_.clear();
}

}  // namespace hx
