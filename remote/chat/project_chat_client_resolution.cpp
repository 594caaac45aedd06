// Which room a packet about a thread belongs to.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

std::optional<Uuid> ProjectChatClient::resolveRoomID(const ChatPacket& packet) {
  if (packet.room) return packet.room;
  if (!packet.thread || packet.thread->empty()) return std::nullopt;
  if (room.get()) {
    // The selected room first, even when an earlier summary has the thread.
    if (const CachedChatRoom* shown = registry_.held(*room.get());
        shown != nullptr && shown->thread == packet.thread) {
      return room.get();
    }
  }
  return roomIDForThread(*packet.thread);
}

std::optional<Uuid> ProjectChatClient::roomIDForThread(const std::string& threadID) const {
  const auto found = std::ranges::find(registry_.index().rooms, std::optional(threadID),
                                       &CachedRoomSummary::thread);
  if (found == registry_.index().rooms.end()) return std::nullopt;
  return found->id;
}

}  // namespace hx
