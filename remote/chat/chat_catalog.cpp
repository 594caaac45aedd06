// The catalog's merge: the computer's announcements (a changed catalog,
// renamed, deleted and archived threads), its "syncCatalog" answers, the
// merge of a catalog into the host index, and the index edits a renamed or
// vanished thread makes.

#include "remote/chat/chat_catalog.h"

#include <algorithm>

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

ChatCatalog::ChatCatalog(ChatRoomRegistry& registry, ChatApprovals& approvals, Shown shown,
                         Link link)
    : registry_(registry), approvals_(approvals), shown_(shown), link_(std::move(link)) {}

// --- Announcements --------------------------------------------------------------------

void ChatCatalog::onCatalogChanged(const ChatPacket& packet) {
  link_.changed(packet.project);
  if (packet.project) {
    if (registry_.index().hasCompletedInitialSync &&
        registry_.index().syncedProjectIDs.contains(*packet.project)) {
      link_.requestCatalog(false);
    }
  } else {
    if (registry_.index().hasCompletedInitialSync) link_.requestCatalog(false);
  }
  // The open sheet lists the whole catalog.
  if (shown_.showSyncSelectionSheet.get()) link_.requestCatalog(true);
}

void ChatCatalog::onThreadRenamed(const ChatPacket& packet) {
  const auto title = ChatRooms::titleSnippet(packet.text);
  if (!title) return;
  if (isNamed(packet.thread)) {
    const std::string& threadID = *packet.thread;
    // The computer confirmed the rename asked here; another one still waits.
    if (const auto local = registry_.index().pendingRenamedThreads.find(threadID);
        local != registry_.index().pendingRenamedThreads.end() && local->second == *title) {
      registry_.index().pendingRenamedThreads.erase(local);
    }
    renameThread(threadID, *title);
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

void ChatCatalog::onThreadRemoved(const ChatPacket& packet) {
  if (!isNamed(packet.thread)) return;
  const std::string threadID = *packet.thread;
  registry_.index().pendingDeletedThreadIDs.erase(threadID);
  registry_.index().pendingRenamedThreads.erase(threadID);
  registry_.index().excludedThreadIDs.erase(threadID);
  if (shown_.runningThreadIDs->contains(threadID)) {
    shown_.runningThreadIDs.modify([&](std::set<std::string>& ids) { ids.erase(threadID); });
  }
  removeThread(threadID);
  const std::vector<Uuid> removed =
      roomIDs(ChatRooms::summariesForThread(registry_.index().rooms, threadID));
  approvals_.drop(threadID, removed);
  const bool selectedAmong =
      shown_.room.get() && std::ranges::find(removed, *shown_.room.get()) != removed.end();
  if (!selectedAmong && packet.room && packet.room == shown_.room.get()) {
    const Uuid shown = *packet.room;
    approvals_.dropRoom(shown);
    link_.deleteRoom(shown);
    shown_.toast.set(kChatArchivedOnMac);
    return;
  }
  for (const Uuid& id : removed) link_.deleteRoom(id);
  if (removed.empty()) {
    if (packet.room) {
      link_.deleteRoom(*packet.room);
    } else {
      registry_.saveIndex();
      registry_.publish();
    }
  }
  if (selectedAmong) shown_.toast.set(kChatArchivedOnMac);
}

// --- Answers --------------------------------------------------------------------------

void ChatCatalog::onSyncCatalog(const ChatPacket& packet) {
  link_.answered();
  const std::vector<CatalogProjectNode> nodes =
      packet.catalogNodes.value_or(std::vector<CatalogProjectNode>{});
  const bool includeAll = packet.includeAll == true;
  const bool complete = packet.completeSessionCatalog == true;
  if (packet.choices) {
    registry_.index().projects = *packet.choices;
    shown_.projects.set(*packet.choices);
  } else if (includeAll && !nodes.empty()) {
    std::vector<ChatChoice> choices;
    for (const CatalogProjectNode& node : nodes) {
      choices.push_back({.id = node.projectID, .name = node.name});
    }
    registry_.index().projects = choices;
    shown_.projects.set(std::move(choices));
  }
  if (includeAll) link_.fullCatalogCame(packet, nodes);
  if (registry_.index().hasCompletedInitialSync) apply(nodes, includeAll, complete);
  registry_.saveIndex();
  registry_.publish();
}

// --- The catalog merge ------------------------------------------------------------------

void ChatCatalog::apply(const std::vector<CatalogProjectNode>& nodes, bool includeAll,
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
  std::set<std::string> running =
      includeAll ? std::set<std::string>{} : shown_.runningThreadIDs.get();
  for (const CatalogProjectNode& node : nodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      if (session.isRunning) {
        running.insert(session.threadID);
      } else if (!includeAll) {
        running.erase(session.threadID);
      }
    }
  }
  if (running != shown_.runningThreadIDs.get()) shown_.runningThreadIDs.set(std::move(running));

  std::vector<ChatChoice> choices = shown_.projects.get();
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
        if (shown_.room.get() == summary->id && link_.historyShown())
          refresh.push_back(summary->id);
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
    for (const Uuid& id : vanished) link_.deleteRoom(id);
    if (includeAll) {
      std::erase_if(registry_.index().pendingDeletedThreadIDs,
                    [&](const std::string& id) { return !listed.contains(id); });
    }
  }

  registry_.index().projects = choices;
  if (choices != shown_.projects.get()) shown_.projects.set(std::move(choices));
  ChatRoomOrder::sortRoomsByRecency(registry_.index().rooms);

  for (const Uuid& id : refresh) link_.refreshRoom(id);
}

bool ChatCatalog::listsThread(const std::string& threadID) const {
  return std::ranges::any_of(registry_.index().catalogNodes, [&](const CatalogProjectNode& node) {
    return std::ranges::find(node.sessions, threadID, &CatalogSessionSummary::threadID) !=
           node.sessions.end();
  });
}

void ChatCatalog::threadNamed(const std::string& threadID) {
  if (!listsThread(threadID)) unlistedNewThreads_.insert(threadID);
}

// --- Thread edits in the index -----------------------------------------------------------

void ChatCatalog::renameThread(const std::string& threadID, const std::string& title) {
  const auto rename = [&](std::vector<CatalogProjectNode>& nodes) {
    for (CatalogProjectNode& node : nodes) {
      for (CatalogSessionSummary& session : node.sessions) {
        if (session.threadID == threadID) session.title = title;
      }
    }
  };
  rename(registry_.index().catalogNodes);
  shown_.syncCandidateNodes.modify(rename);
}

void ChatCatalog::removeThread(const std::string& threadID) {
  // Nodes left without threads stay.
  const auto remove = [&](std::vector<CatalogProjectNode>& nodes) {
    for (CatalogProjectNode& node : nodes) {
      std::erase_if(node.sessions,
                    [&](const CatalogSessionSummary& s) { return s.threadID == threadID; });
    }
  };
  remove(registry_.index().catalogNodes);
  shown_.syncCandidateNodes.modify(remove);
}

void ChatCatalog::forgetThread(const std::string& threadID) {
  unlistedNewThreads_.erase(threadID);
  removeThread(threadID);
}

}  // namespace hx
