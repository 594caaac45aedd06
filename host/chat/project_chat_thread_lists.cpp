// The chats of one project as a device picks from them: the "threads" list,
// and the check that a chat picked from such a list (with no room yet) is
// still among the project's recent chats before its room opens.

#include <utility>

#include "host/chat/project_chat_host.h"

namespace hx::chat {

void ProjectChatHost::listProjectThreads(const StudioCatalogProject& project,
                                         const std::string& projectID,
                                         const std::string& deviceID) {
  spawn(loop_, sendProjectThreads(broker_, project, weak_from_this(), projectID, deviceID),
        "chat project threads");
}

Task<void> ProjectChatHost::sendProjectThreads(std::shared_ptr<ProjectChatBroker> broker,
                                               StudioCatalogProject project,
                                               std::weak_ptr<ProjectChatHost> host,
                                               std::string projectID, std::string deviceID) {
  Task<std::vector<StudioCatalogThread>> listing =
      broker->loadProjectThreads(std::move(project), listedThreadLimit);
  const std::vector<StudioCatalogThread> threads = co_await std::move(listing);
  const auto self = host.lock();
  if (!self) co_return;
  std::vector<ChatChoice> choices;
  choices.reserve(threads.size());
  for (const StudioCatalogThread& thread : threads)
    choices.push_back(ChatChoice{.id = thread.id, .name = thread.title});
  ChatPacket reply{.kind = "threads"};
  reply.project = std::move(projectID);
  reply.choices = std::move(choices);
  self->send(reply, deviceID);
}

void ProjectChatHost::openThreadRoom(const StudioCatalogProject& project, const ChatPacket& packet,
                                     const Uuid& roomID, const std::string& threadID,
                                     const std::string& deviceID) {
  spawn(loop_,
        openListedThread(broker_, project, weak_from_this(), threadID, packet, deviceID, roomID),
        "chat open listed thread");
}

Task<void> ProjectChatHost::openListedThread(std::shared_ptr<ProjectChatBroker> broker,
                                             StudioCatalogProject project,
                                             std::weak_ptr<ProjectChatHost> host,
                                             std::string threadID, ChatPacket packet,
                                             std::string deviceID, Uuid roomID) {
  Task<std::vector<StudioCatalogThread>> listing =
      broker->loadProjectThreads(std::move(project), openableThreadLimit);
  const std::vector<StudioCatalogThread> threads = co_await std::move(listing);
  const auto self = host.lock();
  if (!self) co_return;
  for (const StudioCatalogThread& thread : threads) {
    if (thread.id != threadID) continue;
    self->openRoom(packet, thread.title, roomID, deviceID);
    co_return;
  }
  // Gone, moved or pushed out of the recent chats since the device listed it.
  ChatPacket refusal{.kind = "error", .request = packet.request};
  refusal.text = std::string(chatListChanged);
  self->send(refusal, deviceID);
}

bool ProjectChatHost::roomMatchesOpenRequest(const ActiveRoom& room, const std::string& threadID,
                                             const ChatPacket& packet,
                                             const std::string& deviceID) {
  return room.hasThread() && *room.thread == threadID && packet.project &&
         *packet.project == room.project && room.members.contains(deviceID);
}

}  // namespace hx::chat
