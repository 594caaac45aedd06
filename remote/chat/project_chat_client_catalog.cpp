// The computer's catalog of projects and threads (ChatSync asks for it): its
// answers and announcements (changes, renames, removed
// threads, the opening "catalog", errors of requests), the merge of a catalog
// into the host index, and the index edits a renamed or vanished thread makes.

#include <algorithm>

#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

bool isNamed(const std::optional<std::string>& text) { return text && !text->empty(); }

std::vector<Uuid> roomIDs(const std::vector<CachedRoomSummary>& summaries) {
  std::vector<Uuid> ids;
  for (const CachedRoomSummary& summary : summaries) ids.push_back(summary.id);
  return ids;
}

}  // namespace

// --- Announcements --------------------------------------------------------------------

void ProjectChatClient::onCatalogChanged(const ChatPacket& packet) {
  lists_.catalogChanged(packet.project);
  if (packet.project) {
    if (registry_.index().hasCompletedInitialSync &&
        registry_.index().syncedProjectIDs.contains(*packet.project)) {
      sync_.syncCatalog(false);
    }
  } else {
    if (registry_.index().hasCompletedInitialSync) sync_.syncCatalog(false);
  }
  // The open sheet lists the whole catalog.
  if (showSyncSelectionSheet.get()) sync_.syncCatalog(true);
}

void ProjectChatClient::onThreadRenamed(const ChatPacket& packet) {
  const auto title = ChatRooms::titleSnippet(packet.text);
  if (!title) return;
  if (isNamed(packet.thread)) {
    const std::string& threadID = *packet.thread;
    // The computer confirmed the rename asked here; another one still waits.
    if (const auto local = registry_.index().pendingRenamedThreads.find(threadID);
        local != registry_.index().pendingRenamedThreads.end() && local->second == *title) {
      registry_.index().pendingRenamedThreads.erase(local);
    }
    renameCatalogThread(threadID, *title);
    std::vector<Uuid> renamed;
    for (CachedRoomSummary& summary : registry_.index().rooms) {
      if (summary.thread != threadID) continue;
      summary.title = *title;
      renamed.push_back(summary.id);
    }
    for (const Uuid& id : renamed) {
      if (auto target = registry_.room(id)) {
        target->title = *title;
        registry_.mutate(*target, false, true);
      }
    }
    registry_.saveIndex();
    registry_.publish();
    return;
  }
  if (!packet.room) return;
  const auto summary =
      std::ranges::find(registry_.index().rooms, *packet.room, &CachedRoomSummary::id);
  if (summary != registry_.index().rooms.end()) summary->title = *title;
  if (auto target = registry_.room(*packet.room)) {
    target->title = *title;
    registry_.mutate(*target, false, true);
  }
}

void ProjectChatClient::onThreadRemoved(const ChatPacket& packet) {
  if (!isNamed(packet.thread)) return;
  const std::string threadID = *packet.thread;
  registry_.index().pendingDeletedThreadIDs.erase(threadID);
  registry_.index().pendingRenamedThreads.erase(threadID);
  registry_.index().excludedThreadIDs.erase(threadID);
  if (runningThreadIDs->contains(threadID)) {
    runningThreadIDs.modify([&](std::set<std::string>& ids) { ids.erase(threadID); });
  }
  removeCatalogThread(threadID);
  const std::vector<Uuid> removed =
      roomIDs(ChatRooms::summariesForThread(registry_.index().rooms, threadID));
  approvals_.drop(threadID, removed);
  const bool selectedAmong = room.get() && std::ranges::find(removed, *room.get()) != removed.end();
  if (!selectedAmong && packet.room && packet.room == room.get()) {
    const Uuid shown = *packet.room;
    approvals_.dropRoom(shown);
    deleteRooms(shown, false);
    toast.set(kChatArchivedOnMac);
    return;
  }
  for (const Uuid& id : removed) deleteRooms(id, false);
  if (removed.empty()) {
    if (packet.room) {
      deleteRooms(*packet.room, false);
    } else {
      registry_.saveIndex();
      registry_.publish();
    }
  }
  if (selectedAmong) toast.set(kChatArchivedOnMac);
}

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

void ProjectChatClient::onSyncCatalog(const ChatPacket& packet) {
  ++syncGeneration_;
  const std::vector<CatalogProjectNode> nodes =
      packet.catalogNodes.value_or(std::vector<CatalogProjectNode>{});
  const bool includeAll = packet.includeAll == true;
  const bool complete = packet.completeSessionCatalog == true;
  if (packet.choices) {
    registry_.index().projects = *packet.choices;
    projects.set(*packet.choices);
  } else if (includeAll && !nodes.empty()) {
    std::vector<ChatChoice> choices;
    for (const CatalogProjectNode& node : nodes) {
      choices.push_back({.id = node.projectID, .name = node.name});
    }
    registry_.index().projects = choices;
    projects.set(std::move(choices));
  }
  if (includeAll) sync_.fullCatalogCame(packet, nodes);
  if (registry_.index().hasCompletedInitialSync) applyCatalog(nodes, includeAll, complete);
  registry_.saveIndex();
  registry_.publish();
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
      if (pending_ == request) {
        pending_.reset();
        switching_ = false;
      }
    }
    return;
  }
  if (packet.room && packet.room == room.get()) toast.set(packet.text);
}

// --- The catalog merge ------------------------------------------------------------------

void ProjectChatClient::applyCatalog(const std::vector<CatalogProjectNode>& nodes, bool includeAll,
                                     bool completeSessionCatalog) {
  const std::set<std::string>& synced = registry_.index().syncedProjectIDs;
  std::vector<CatalogProjectNode> kept;
  for (const CatalogProjectNode& node : nodes) {
    if (!synced.contains(node.projectID)) continue;
    CatalogProjectNode copy{.projectID = node.projectID, .name = node.name};
    for (CatalogSessionSummary session : node.sessions) {
      if (registry_.index().excludedThreadIDs.contains(session.threadID) ||
          registry_.index().pendingDeletedThreadIDs.contains(session.threadID)) {
        continue;
      }
      if (const auto renamed = registry_.index().pendingRenamedThreads.find(session.threadID);
          renamed != registry_.index().pendingRenamedThreads.end()) {
        session.title = renamed->second;
      }
      copy.sessions.push_back(std::move(session));
    }
    kept.push_back(std::move(copy));
  }

  std::vector<CatalogProjectNode> catalog = kept;
  if (!includeAll) {
    for (const CatalogProjectNode& previous : registry_.index().catalogNodes) {
      if (synced.contains(previous.projectID) &&
          std::ranges::find(kept, previous.projectID, &CatalogProjectNode::projectID) ==
              kept.end()) {
        catalog.push_back(previous);
      }
    }
  }
  registry_.index().catalogNodes = std::move(catalog);

  // Every incoming session counts, also of projects not synchronised.
  std::set<std::string> running = includeAll ? std::set<std::string>{} : runningThreadIDs.get();
  for (const CatalogProjectNode& node : nodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      if (session.isRunning) {
        running.insert(session.threadID);
      } else if (!includeAll) {
        running.erase(session.threadID);
      }
    }
  }
  if (running != runningThreadIDs.get()) runningThreadIDs.set(std::move(running));

  std::vector<ChatChoice> choices = projects.get();
  std::vector<Uuid> refresh;
  for (const CatalogProjectNode& node : kept) {
    if (std::ranges::find(choices, node.projectID, &ChatChoice::id) == choices.end()) {
      choices.push_back({.id = node.projectID, .name = node.name});
    }
    for (const CatalogSessionSummary& session : node.sessions) {
      const WallTime date = session.updatedAt();
      const std::string& title = session.title;
      // Its title is in the node now.
      registry_.index().pendingRenamedThreads.erase(session.threadID);
      const auto summary = std::ranges::find(
          registry_.index().rooms, std::optional(session.threadID), &CachedRoomSummary::thread);
      if (summary == registry_.index().rooms.end()) {
        CachedRoomSummary made{.id = registry_.stableRoomID(node.projectID, session.threadID),
                               .project = node.projectID,
                               .title = title.empty() ? node.name : title,
                               .thread = session.threadID,
                               .updatedAt = date,
                               .remoteUpdatedAtMs = session.updatedAtMs};
        if (!session.preview.empty()) made.lastText = session.preview;
        registry_.index().rooms.push_back(std::move(made));
        continue;
      }
      summary->project = node.projectID;
      if (!title.empty()) summary->title = title;
      registry_.retitle(summary->id, node.projectID, title);
      if (summary->remoteUpdatedAtMs.value_or(0) < session.updatedAtMs) {
        summary->updatedAt = std::max(summary->updatedAt, date);
        summary->remoteUpdatedAtMs = session.updatedAtMs;
        if (!session.preview.empty()) summary->lastText = session.preview;
        if (room.get() == summary->id && window_.hasHistoryView()) refresh.push_back(summary->id);
      }
    }
  }

  std::set<std::string> listed;
  for (const CatalogProjectNode& node : nodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      listed.insert(session.threadID);
      unlistedNewThreads_.erase(session.threadID);
    }
  }
  if (completeSessionCatalog) {
    std::set<std::string> scope = synced;
    if (!includeAll) {
      scope.clear();
      for (const CatalogProjectNode& node : nodes) scope.insert(node.projectID);
    }
    std::vector<Uuid> vanished;
    for (const CachedRoomSummary& summary : registry_.index().rooms) {
      if (isNamed(summary.thread) && summary.project && scope.contains(*summary.project) &&
          !listed.contains(*summary.thread) && !unlistedNewThreads_.contains(*summary.thread)) {
        vanished.push_back(summary.id);
      }
    }
    for (const Uuid& id : vanished) deleteRooms(id, false);
    if (includeAll) {
      std::erase_if(registry_.index().pendingDeletedThreadIDs,
                    [&](const std::string& id) { return !listed.contains(id); });
    }
  }

  registry_.index().projects = choices;
  if (choices != projects.get()) projects.set(std::move(choices));
  ChatRoomOrder::sortRoomsByRecency(registry_.index().rooms);

  for (const Uuid& id : refresh) {
    if (!ready.get()) break;
    const auto target = registry_.room(id);
    if (target && target->project && isNamed(target->thread)) {
      pages_.request(*target, *target->project, *target->thread, std::nullopt);
    }
  }
}

bool ProjectChatClient::catalogListsThread(const std::string& threadID) const {
  return std::ranges::any_of(registry_.index().catalogNodes, [&](const CatalogProjectNode& node) {
    return std::ranges::find(node.sessions, threadID, &CatalogSessionSummary::threadID) !=
           node.sessions.end();
  });
}

// --- Thread edits in the index -----------------------------------------------------------

void ProjectChatClient::renameCatalogThread(const std::string& threadID, const std::string& title) {
  const auto rename = [&](std::vector<CatalogProjectNode>& nodes) {
    for (CatalogProjectNode& node : nodes) {
      for (CatalogSessionSummary& session : node.sessions) {
        if (session.threadID == threadID) session.title = title;
      }
    }
  };
  rename(registry_.index().catalogNodes);
  syncCandidateNodes.modify(rename);
}

void ProjectChatClient::removeCatalogThread(const std::string& threadID) {
  // Nodes left without threads stay.
  const auto remove = [&](std::vector<CatalogProjectNode>& nodes) {
    for (CatalogProjectNode& node : nodes) {
      std::erase_if(node.sessions,
                    [&](const CatalogSessionSummary& s) { return s.threadID == threadID; });
    }
  };
  remove(registry_.index().catalogNodes);
  syncCandidateNodes.modify(remove);
}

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
  if (isNamed(threadID)) {
    unlistedNewThreads_.erase(*threadID);
    pages_.forget(*threadID);
    removeCatalogThread(*threadID);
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
  if (notifyHost && ready.get() && isNamed(threadID)) {
    ChatPacket deletion{.kind = "deleteThread"};
    deletion.room = roomID;
    deletion.project = projectID;
    deletion.thread = threadID;
    sendPacket(deletion);
  }
}

}  // namespace hx
