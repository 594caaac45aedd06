// The side bar's groups of sessions built from the host index, and the edits
// the side bar makes to that index: pins, collapsed groups, projects no
// longer synchronised, and a computer forgotten.

#include <algorithm>
#include <map>

#include "platform/runtime/log.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger indexLog("chat");
constexpr const char* kUnnamedProject = "Project";

}  // namespace

SessionRowItem ProjectChatClient::sessionRow(const CachedRoomSummary& summary,
                                             const std::string& projectID) const {
  SessionRowItem row{.roomID = summary.id,
                     .projectID = projectID,
                     .threadID = summary.thread,
                     .title = summary.title,
                     .updatedAt = summary.updatedAt};
  std::optional<std::string> source;
  // A blank draft does not hide the last message.
  if (ChatRooms::titleSnippet(summary.draftPreview)) {
    row.isDraft = true;
    source = summary.draftPreview;
  } else {
    source = summary.lastText;
    row.isOutgoing = summary.lastRole == "user";
  }
  if (source) {
    std::ranges::replace(*source, '\n', ' ');
    row.previewText = std::move(source);
  }
  if (row.isOutgoing) row.delivery = summary.lastDelivery.value_or(ChatDeliveryState::delivered);
  row.isPinned = hostCache_.pinnedRoomIDs.contains(summary.id);
  row.isRunning = isThreadRunning(summary.id, summary.thread);
  if (row.isRunning) row.runningStatusText = turnStatusText(summary.id, summary.thread);
  return row;
}

void ProjectChatClient::rebuildProjectGroups() {
  std::map<std::string, std::string> names;
  for (const ChatChoice& choice : projects.get()) names[choice.id] = choice.name;
  for (const CatalogProjectNode& node : hostCache_.catalogNodes) names[node.projectID] = node.name;

  std::set<std::string> visible;
  if (hostCache_.hasCompletedInitialSync) {
    visible = hostCache_.syncedProjectIDs;
  } else {
    for (const CachedRoomSummary& summary : hostCache_.rooms) {
      if (summary.project) visible.insert(*summary.project);
    }
  }

  std::vector<std::string> order;
  std::set<std::string> listed;
  for (const ChatChoice& choice : projects.get()) {
    if (!visible.contains(choice.id)) continue;
    order.push_back(choice.id);
    listed.insert(choice.id);
  }
  // A std::set is already in byte order.
  for (const std::string& id : visible) {
    if (!listed.contains(id)) order.push_back(id);
  }
  std::stable_partition(order.begin(), order.end(), [&](const std::string& id) {
    return hostCache_.pinnedProjectIDs.contains(id);
  });

  std::vector<ProjectSessionGroup> groups;
  groups.reserve(order.size());
  for (const std::string& id : order) {
    ProjectSessionGroup group{.projectID = id};
    const auto name = names.find(id);
    group.projectName = name == names.end() ? kUnnamedProject : name->second;
    group.isCollapsed =
        hostCache_.allProjectsCollapsed || hostCache_.collapsedProjectIDs.contains(id);
    std::vector<const CachedRoomSummary*> members;
    for (const CachedRoomSummary& summary : hostCache_.rooms) {
      if (summary.project != id) continue;
      if (summary.thread && hostCache_.excludedThreadIDs.contains(*summary.thread)) continue;
      members.push_back(&summary);
    }
    std::ranges::stable_sort(members, [&](const CachedRoomSummary* a, const CachedRoomSummary* b) {
      return ChatRoomOrder::roomSummaryPrecedes(*a, *b, hostCache_.pinnedRoomIDs);
    });
    for (const CachedRoomSummary* summary : members) {
      group.sessions.push_back(sessionRow(*summary, id));
    }
    group.isPinned = hostCache_.pinnedProjectIDs.contains(id);
    groups.push_back(std::move(group));
  }
  projectGroups.set(std::move(groups));
}

bool ProjectChatClient::areAllProjectsCollapsed() const {
  if (hostCache_.allProjectsCollapsed || projectGroups->empty()) {
    return hostCache_.allProjectsCollapsed;
  }
  return std::ranges::all_of(projectGroups.get(), [&](const ProjectSessionGroup& group) {
    return hostCache_.collapsedProjectIDs.contains(group.projectID);
  });
}

void ProjectChatClient::saveIndexAndRegroup() {
  saveHostIndex();
  rebuildProjectGroups();
}

void ProjectChatClient::togglePinnedProject(const std::string& projectID) {
  if (!hostCache_.pinnedProjectIDs.erase(projectID)) hostCache_.pinnedProjectIDs.insert(projectID);
  saveIndexAndRegroup();
}

void ProjectChatClient::togglePinnedRoom(const Uuid& roomID) {
  if (!hostCache_.pinnedRoomIDs.erase(roomID)) hostCache_.pinnedRoomIDs.insert(roomID);
  saveIndexAndRegroup();
}

std::set<std::string> ProjectChatClient::publishedProjectIDs() const {
  std::set<std::string> ids;
  for (const ProjectSessionGroup& group : projectGroups.get()) ids.insert(group.projectID);
  return ids;
}

void ProjectChatClient::toggleProjectCollapsed(const std::string& projectID) {
  if (hostCache_.allProjectsCollapsed) {
    // Everything stays collapsed but this one opens.
    hostCache_.allProjectsCollapsed = false;
    hostCache_.collapsedProjectIDs = publishedProjectIDs();
    hostCache_.collapsedProjectIDs.erase(projectID);
  } else if (!hostCache_.collapsedProjectIDs.erase(projectID)) {
    hostCache_.collapsedProjectIDs.insert(projectID);
  }
  saveIndexAndRegroup();
}

void ProjectChatClient::toggleAllProjectsCollapsed() {
  if (areAllProjectsCollapsed()) {
    hostCache_.allProjectsCollapsed = false;
    hostCache_.collapsedProjectIDs.clear();
  } else {
    hostCache_.allProjectsCollapsed = true;
    hostCache_.collapsedProjectIDs = publishedProjectIDs();
  }
  saveIndexAndRegroup();
}

void ProjectChatClient::unsyncProject(const std::string& projectID) {
  std::set<std::string> kept = hostCache_.syncedProjectIDs;
  kept.erase(projectID);
  startInitialSync(kept, hostCache_.excludedThreadIDs);
}

void ProjectChatClient::forgetHost(const std::string& hostID) {
  try {
    store_.clearHost(hostID);
  } catch (const std::exception& e) {
    // The cached state goes anyway; what stays on disk is unreachable.
    indexLog.warning("chats of computer " + hostID + " not removed: " + e.what());
  }
  externalHostSummaries_.erase(hostID);
  loadedExternalHosts_.erase(hostID);
  terminals_.closeAll(hostID);
  if (storageHostID_ != hostID) return;

  // Nothing pending is written: the computer's files are gone.
  cancelTask(pendingPersistTask_);
  dirtyRoomID_.reset();
  hostCache_ = CachedChatHost{};
  threadSyncRequests_.clear();
  partialSyncText_.clear();
  loadedRooms_.clear();
  saves_.clear();
  unsavedLineAcks_.clear();
  rooms.set({});
  projectGroups.set({});
  syncCandidateNodes.set({});
  room.set(std::nullopt);
  project.set(std::nullopt);
  thread.set(std::nullopt);
  scrollID.set(std::nullopt);
  lines.set({});
  draft.set("");
}

bool ProjectChatClient::approvalMatchesRoom(const CachedRoomSummary& summary,
                                            const ChatApproval& approval,
                                            const std::optional<std::string>& threadID) {
  if (approval.room && *approval.room == summary.id) return true;
  return threadID && summary.thread && *threadID == *summary.thread;
}

}  // namespace hx
