// The computer's answers the client takes itself: the opening "catalog"
// with the computer's capabilities and projects, the errors of requests
// (ChatCatalog merges the catalogs, ChatSync asks for them), and deleting
// rooms here.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

bool hasThreadID(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// --- Answers --------------------------------------------------------------------------

void ProjectChatClient::onCatalog(const ChatPacket& packet) {
  models_.setSupportsModelConfig(packet.supportsModelConfig.value_or(false));
  supportsWorkspaceTools.set(packet.workspaceTools.value_or(false));
  terminals_.setSupportsWindows(packet.supportsTerminalWindows.value_or(false));
  supportsLiveStream.set(packet.supportsLiveStream.value_or(false));
  if (supportsLiveStream.get()) sync_.holdCatalogRefresh();
  if (const auto host = currentHostID()) terminals_.resendClosesAfterCatalog(*host);
  std::vector<ChatChoice> choices = packet.choices.value_or(std::vector<ChatChoice>{});
  registry_.index().projects = choices;
  projects.set(std::move(choices));
  // The groups take their names and order from the projects.
  registry_.saveIndex();
  registry_.regroup();
  models_.probeCodex();
}

void ProjectChatClient::onError(const ChatPacket& packet) {
  models_.noteCodexReport(packet);
  if (lists_.answerError(packet)) return;
  if (sync_.answerError(packet)) return;
  const Uuid& request = packet.request;
  if (!packet.thread) return;
  const std::string& threadID = *packet.thread;
  if (const auto requestRoom = pages_.fail(threadID, request)) {
    if (room.get() == *requestRoom) {
      notice.set(packet.text);
      opening_.endOpen(request);
    }
    return;
  }
  if (packet.room && packet.room == room.get()) toast.set(packet.text);
}

// --- Deleting rooms ---------------------------------------------------------------------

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
