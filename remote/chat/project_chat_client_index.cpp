// Projects no longer synchronised, a computer forgotten, and which room an
// approval belongs to.

#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::unsyncProject(const std::string& projectID) {
  std::set<std::string> kept = registry_.index().syncedProjectIDs;
  kept.erase(projectID);
  sync_.startInitialSync(kept, registry_.index().excludedThreadIDs);
}

void ProjectChatClient::forgetHost(const std::string& hostID) {
  const bool current = registry_.forget(hostID);
  terminals_.closeAll(hostID);
  if (!current) return;
  pages_.forgetRequests();
  syncCandidateNodes.set({});
  clearSelection();
}

bool ProjectChatClient::approvalMatchesRoom(const CachedRoomSummary& summary,
                                            const ChatApproval& approval,
                                            const std::optional<std::string>& threadID) {
  if (approval.room && *approval.room == summary.id) return true;
  return threadID && summary.thread && *threadID == *summary.thread;
}

}  // namespace hx
