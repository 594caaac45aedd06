// The refresh of the chat on screen, also on the return to the foreground.

#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::refreshCurrentRoom() {
  ChatPacket ping{.kind = "ping"};
  // The room only while a history view shows it.
  if (window_.hasHistoryView() && room.get()) {
    ping.room = room.get();
    if (const auto shown = registry_.room(*room.get())) {
      ping.project = shown->project;
      ping.thread = shown->thread;
      ping.remoteUpdatedAtMs = shown->remoteUpdatedAtMs;
    }
  }
  sendPacket(ping);
  if (supportsWorkspaceTools.get() && registry_.index().hasCompletedInitialSync &&
      !registry_.index().syncedProjectIDs.empty() && sync_.catalogRefreshDue()) {
    sync_.syncCatalog(false);
  }
}

void ProjectChatClient::refreshAfterResume() {
  refreshCurrentRoom();
  if (registry_.index().hasCompletedInitialSync) sync_.syncCatalog(false);
  if (room.get()) sync_.syncRoomIfNeeded(*room.get(), true);
}

void ProjectChatClient::offerInitialSyncAgain() {
  if (!registry_.hostID() || registry_.index().hasCompletedInitialSync) return;
  sync_.offerAgain();
  if (initialSyncProgress->has_value()) return;
  if (ready.get()) return sync_.presentInitialSyncSelection(!receivedFullCatalog.get());
  // The sheet waits for the connection.
  isInitialSyncSelection.set(true);
  showSyncSelectionSheet.set(true);
}

}  // namespace hx
