// Which room a packet about a thread belongs to, a room following its forked
// thread, and the computer's model settings under their revision.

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

std::optional<Uuid> ProjectChatClient::roomIDForOptionalThread(
    const std::optional<std::string>& threadID) const {
  if (!threadID) return std::nullopt;
  return roomIDForThread(*threadID);
}

void ProjectChatClient::applyThreadForked(const ChatPacket& packet) {
  const std::optional<Uuid> roomID = packet.room ? packet.room : room.get();
  if (!roomID || !packet.thread || packet.thread->empty()) return;
  if (auto forked = registry_.room(*roomID)) {
    if (forked->thread) pages_.forget(*forked->thread);
    forked->thread = packet.thread;
    if (packet.project) forked->project = packet.project;
    if (packet.threadSettings) {
      roomSettings.modify(
          [&](auto& all) { all.insert_or_assign(*roomID, *packet.threadSettings); });
    }
    forked->updatedAt = loop_.wallNow();
    registry_.mutate(*forked, false, false);
    if (room.get() == roomID) {
      thread.set(forked->thread);
      project.set(forked->project);
      window_.publish(*forked);
      sync_.syncRoomIfNeeded(*roomID, true);
    }
  }
  if (packet.text && !packet.text->empty()) toast.set(*packet.text);
}

}  // namespace hx
