// The project list as devices ask for it: "catalog" to one device, the
// refresh that tells every workspace device when the list changed, and
// "syncCatalog", which also brings the chats of the projects a device keeps.

#include <utility>
#include <variant>

#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// What this host offers every device, whatever the device asked.
ChatPacket catalogPacket(const std::vector<ChatChoice>& projects) {
  ChatPacket packet{.kind = "catalog"};
  packet.choices = projects;
  packet.supportsTerminalWindows = true;
  packet.supportsModelConfig = true;
  packet.workspaceTools = true;
  packet.supportsLiveStream = true;
  return packet;
}

}  // namespace

void ProjectChatHost::sendCatalog(const std::string& deviceID) {
  // The plain send path: a device without an open channel asks again when
  // it has one; its queued packets follow the catalog, never precede it.
  send(catalogPacket(orderedProjects_), deviceID);
  flushPending(deviceID);
}

Task<void> ProjectChatHost::refreshCatalog(std::weak_ptr<ProjectChatHost> host) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  const auto self = host.lock();
  if (!self) co_return;
  // Compared with whatever the catalog holds now: another rebuild may have
  // run while the broker listed.
  if (!self->rebuildCatalog(projects)) co_return;
  const std::set<std::string> devices = self->workspaceDevices_;
  for (const std::string& device : devices) {
    self->sendCatalog(device);
    self->send(ChatPacket{.kind = "catalogChanged"}, device);
  }
}

void ProjectChatHost::handleSyncCatalog(const ChatPacket& packet, const std::string& deviceID) {
  const bool includeAll = packet.includeAll == true;
  std::set<std::string> selection;
  if (packet.syncedProjects)
    selection.insert(packet.syncedProjects->begin(), packet.syncedProjects->end());
  spawn(loop_,
        performSyncCatalog(weak_from_this(), includeAll, std::move(selection), packet, deviceID),
        "chat catalog sync");
}

Task<void> ProjectChatHost::performSyncCatalog(std::weak_ptr<ProjectChatHost> host, bool includeAll,
                                               std::set<std::string> selection, ChatPacket packet,
                                               std::string deviceID) {
  // Once past this point the request is answered exactly once.
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  self->rebuildCatalog(projects);
  // The reply lists the projects as this rebuild left them, even when
  // another rebuild runs while the broker reads the chats.
  const std::vector<ChatChoice> choices = self->orderedProjects_;
  std::vector<ProjectChatBroker::CatalogProjectInput> selected;
  for (const ChatChoice& choice : choices) {
    if (!includeAll && !selection.contains(choice.id)) continue;
    const auto it = self->catalog_.find(choice.id);
    if (it != self->catalog_.end()) selected.emplace_back(choice.id, it->second);
  }
  Task<ProjectChatBroker::CatalogResult> loading = broker->loadCatalog(std::move(selected), false);
  ProjectChatBroker::CatalogResult result = co_await std::move(loading);
  auto* load = std::get_if<ProjectChatBroker::CatalogLoad>(&result);
  if (!load) {
    ChatPacket failure{.kind = "error", .request = packet.request};
    failure.text = std::string(couldNotReadChats);
    self->send(failure, deviceID);
    co_return;
  }
  self->knownRunningThreads_ = std::move(load->runningThreadIDs);
  ChatPacket reply{.kind = "syncCatalog", .request = packet.request};
  reply.choices = choices;
  reply.catalogNodes = std::move(load->nodes);
  reply.includeAll = includeAll;
  reply.completeSessionCatalog = true;
  self->send(reply, deviceID);
}

}  // namespace hx::chat
