// The selected room's window: the newest lines the conversation shows, the
// room list, the scroll position and entering the room again.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::showRoom(const CachedChatRoom& shown) {
  if (shown.thread) {
    const auto request = threadSyncRequests_.find(*shown.thread);
    // A page of older history asked for another window is abandoned.
    if (request != threadSyncRequests_.end() && request->second.older) {
      threadSyncRequests_.erase(request);
      partialSyncText_.erase(*shown.thread);
    }
  }
  deferredOlderRoom_.reset();
  historyAnchorID_.reset();
  visibleLimit_ = kVisibleLimit;
  const auto limit = static_cast<std::size_t>(kVisibleLimit);
  if (!storageHostID_ || shown.lines.size() <= limit) return publishLines(shown);
  // Lines leave memory only once the store holds them: a pending debounced
  // save of the room is written first, and a room the store lags behind
  // stays whole.
  if (dirtyRoomID_ == shown.id) flushPersistence();
  if (saves_.hasUnsaved(shown.id)) return publishLines(shown);
  CachedChatRoom trimmed = shown;
  trimmed.lines.erase(trimmed.lines.begin(),
                      trimmed.lines.end() - static_cast<std::ptrdiff_t>(limit));
  trimmed.hasOlderLocalLines = true;
  saves_.trimmed(trimmed.id, trimmed.lines);
  loadedRooms_.insert_or_assign(trimmed.id, trimmed);
  publishLines(trimmed);
}

void ProjectChatClient::publishLines(const CachedChatRoom& shown) {
  const std::size_t count = std::min(shown.lines.size(), static_cast<std::size_t>(visibleLimit_));
  std::vector<ChatLine> window(shown.lines.end() - static_cast<std::ptrdiff_t>(count),
                               shown.lines.end());
  const bool older = shown.hasOlderLocalLines || window.size() < shown.lines.size() ||
                     shown.historyCursor.has_value();
  if (window != lines.get()) lines.set(std::move(window));
  if (older != hasOlderHistory.get()) hasOlderHistory.set(older);
}

void ProjectChatClient::publishRooms() {
  std::vector<ChatChoice> choices;
  choices.reserve(hostCache_.rooms.size());
  for (const CachedRoomSummary& summary : hostCache_.rooms) {
    choices.push_back({.id = summary.id.toString(), .name = summary.title});
  }
  rooms.set(std::move(choices));
}

void ProjectChatClient::setScrollID(const std::optional<std::string>& id) {
  if (id == scrollID.get()) return;
  scrollID.set(id);
  if (!room.get()) return;
  CachedChatRoom& target = loadedSelectedRoom();
  target.scrollID = id;
  schedulePersist(target.id);
}

void ProjectChatClient::reenterSelectedRoom() {
  if (room.get()) {
    if (const auto shown = cachedRoom(*room.get())) showRoom(*shown);
  }
  roomEntryToken.set(roomEntryToken.get() + 1);
}

}  // namespace hx
