// The local cache: which computer's cache is in use and the session state
// that goes with reading it (the rooms' registry reads the index).

#include "remote/chat/project_chat_client.h"

namespace hx {

// --- The computer whose cache is in use ------------------------------------------------

void ProjectChatClient::useStorageHost(const std::string& hostID) {
  registry_.flush();
  if (registry_.hostID() != hostID) resetSessionState();
  registry_.bind(hostID);
  loadHostCache(hostID);
}

void ProjectChatClient::loadHostCache(const std::string& hostID) {
  sync_.reset(std::nullopt);
  sync_.forgetCatalogRequest();
  receivedFullCatalog.set(false);
  pages_.reset();
  showSyncSelectionSheet.set(false);
  isInitialSyncSelection.set(false);
  sync_.offerAgain();
  registry_.load(hostID);
  projects.set(registry_.index().projects);
  syncCandidateNodes.set(registry_.index().catalogNodes);
  models_.failRequest();
  modelConfig.set(registry_.index().modelConfig);
  registry_.publish();

  std::optional<CachedChatRoom> entered;
  if (registry_.index().selected) entered = registry_.room(*registry_.index().selected);
  if (!entered && !registry_.index().rooms.empty())
    entered = registry_.room(registry_.index().rooms.front().id);
  if (entered) return enterRoom(*entered, false);
  clearSelection();
}

}  // namespace hx
