// The selected chat: the computer, project and room it is in, its live
// settings, whether anything is going on, and which room a packet about a
// thread belongs to.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

// --- Scope --------------------------------------------------------------------------------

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

// --- Settings and activity ---------------------------------------------------------------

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

// --- Rooms of threads ---------------------------------------------------------------------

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
