// What the Codex state monitors observed, turned into notices: threads that
// started or stopped running outside the host, and the differences between
// two thread snapshots (gone, renamed, newer, moved, new), with the rooms
// and cached histories kept in step.

#include "core/codec/unicode_text.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// Titles and folders may come back from Codex in another normalization form.
bool sameText(const std::string& a, const std::string& b) {
  return a == b || Unicode::composed(a) == Unicode::composed(b);
}

}  // namespace

void ProjectChatHost::forgetThread(const std::string& threadID) {
  knownCatalogThreads_.erase(threadID);
  knownRunningThreads_.erase(threadID);
  invalidateThreadSnapshots(threadID);
  for (const ActiveRoom& room : roomsBound(threadID)) {
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.erase(room.id); });
  }
}

void ProjectChatHost::retitleThread(const std::string& threadID, const std::string& title) {
  if (const auto it = knownCatalogThreads_.find(threadID); it != knownCatalogThreads_.end()) {
    it->second.title = title;
  }
  invalidateThreadSnapshots(threadID);
  for (const ActiveRoom& room : roomsBound(threadID)) {
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) {
      if (const auto it = rooms.find(room.id); it != rooms.end()) it->second.name = title;
    });
  }
}

void ProjectChatHost::publishRunningThreads(const std::set<std::string>& running) {
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  for (const std::string& id : running) {
    if (!knownRunningThreads_.contains(id)) started.push_back(id);
  }
  for (const std::string& id : knownRunningThreads_) {
    if (!running.contains(id)) stopped.push_back(id);
  }
  knownRunningThreads_ = running;
  for (const std::string& id : started) {
    ChatPacket packet{.kind = "turnStateChanged"};
    packet.thread = id;
    packet.turnID = "external-running";
    sendToWorkspace(packet);
  }
  for (const std::string& id : stopped) {
    ChatPacket packet{.kind = "turnStateChanged"};
    packet.thread = id;
    packet.text = "completed";
    sendToWorkspace(packet);
  }
}

void ProjectChatHost::publishCatalogDiff(
    const std::optional<std::map<std::string, CatalogThreadSnapshotEntry>>& snapshot,
    const std::vector<std::string>& projectIDs) {
  if (!snapshot) {
    // Without the thread list only a new project order can be told.
    const bool changed = hasSeededCatalogSnapshot_ && projectIDs != knownProjectKeys_;
    knownProjectKeys_ = projectIDs;
    if (changed) sendToWorkspace(ChatPacket{.kind = "catalogChanged"});
    return;
  }
  if (!hasSeededCatalogSnapshot_) {
    hasSeededCatalogSnapshot_ = true;
    knownCatalogThreads_ = *snapshot;
    knownProjectKeys_ = projectIDs;
    return;
  }

  std::vector<std::string> removed;
  bool added = false;
  for (const auto& [id, entry] : knownCatalogThreads_) {
    if (!snapshot->contains(id)) removed.push_back(id);
  }
  for (const auto& [id, entry] : *snapshot) {
    if (!knownCatalogThreads_.contains(id)) added = true;
  }
  for (const std::string& id : removed) {
    forgetThread(id);
    ChatPacket deleted{.kind = "threadDeleted"};
    deleted.thread = id;
    sendToWorkspace(deleted);
  }

  // New threads get no notice of their own: the list as a whole changed.
  bool changed = added || projectIDs != knownProjectKeys_;
  for (const auto& [id, after] : *snapshot) {
    const auto old = knownCatalogThreads_.find(id);
    if (old == knownCatalogThreads_.end()) continue;
    const CatalogThreadSnapshotEntry& before = old->second;
    if (!sameText(before.title, after.title)) {
      retitleThread(id, after.title);
      ChatPacket renamed{.kind = "threadRenamed"};
      renamed.thread = id;
      renamed.text = after.title;
      sendToWorkspace(renamed);
    }
    if (!sameText(before.projectID, after.projectID) || !sameText(before.cwd, after.cwd)) {
      // Moved: the device finds it again in the new list.
      changed = true;
      continue;
    }
    if (after.updatedAtMs <= before.updatedAtMs) continue;
    for (const ActiveRoom& room : roomsBound(id)) {
      for (const std::string& member : room.members) {
        ChatPacket updated{.kind = "threadUpdated"};
        updated.room = room.id;
        updated.project = room.project;
        updated.thread = id;
        send(updated, member);
      }
    }
    changed = true;
  }
  knownCatalogThreads_ = *snapshot;
  knownProjectKeys_ = projectIDs;
  if (changed) sendToWorkspace(ChatPacket{.kind = "catalogChanged"});
}

}  // namespace hx::chat
