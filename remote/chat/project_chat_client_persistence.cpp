// The local cache: which computer's cache is in use, reading it, the host
// index's room summaries, the debounced and the immediate saves of rooms,
// and the chat previews of the computers.

#include <algorithm>

#include "platform/runtime/log.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger cacheLog("chat");

}  // namespace

// --- The computer whose cache is in use ------------------------------------------------

void ProjectChatClient::useStorageHost(const std::string& hostID) {
  flushPersistence();
  if (storageHostID_ != hostID) resetSessionState();
  storageHostID_ = hostID;
  loadHostCache(hostID);
}

void ProjectChatClient::loadHostCache(const std::string& hostID) {
  resetInitialSync(std::nullopt);
  catalogRequest_.reset();
  receivedFullCatalog.set(false);
  loadedRooms_.clear();
  saves_.clear();
  unsavedLineAcks_.clear();
  threadSyncRequests_.clear();
  threadRefreshAfter_.clear();
  partialSyncText_.clear();
  showSyncSelectionSheet.set(false);
  isInitialSyncSelection.set(false);
  initialSyncDeferredForSession_ = false;
  CachedChatHost host;
  try {
    host = store_.loadHost(hostID).value_or(CachedChatHost{});
  } catch (const std::exception& e) {
    cacheLog.warning("host index of computer " + hostID + " unreadable: " + e.what());
  }
  hostCache_ = std::move(host);
  ChatRoomOrder::sortRoomsByRecency(hostCache_.rooms);
  projects.set(hostCache_.projects);
  syncCandidateNodes.set(hostCache_.catalogNodes);
  models_.failRequest();
  modelConfig.set(hostCache_.modelConfig);
  publishRooms();

  std::optional<CachedChatRoom> entered;
  if (hostCache_.selected) entered = cachedRoom(*hostCache_.selected);
  if (!entered && !hostCache_.rooms.empty()) entered = cachedRoom(hostCache_.rooms.front().id);
  if (entered) return enterRoom(*entered, false);
  room.set(std::nullopt);
  project.set(std::nullopt);
  thread.set(std::nullopt);
  scrollID.set(std::nullopt);
  lines.set({});
  draft.set("");
}

// --- The host index ------------------------------------------------------------------

void ProjectChatClient::upsertRoomSummary(const CachedChatRoom& changed, bool resort) {
  CachedRoomSummary summary = ChatRooms::summaryPreview(changed);
  if (storageHostID_) {
    externalHostSummaries_.insert_or_assign(*storageHostID_, summary);
    loadedExternalHosts_.insert(*storageHostID_);
  }
  const auto existing = std::ranges::find(hostCache_.rooms, changed.id, &CachedRoomSummary::id);
  if (summary.thread && !summary.thread->empty() &&
      (existing == hostCache_.rooms.end() || existing->thread != summary.thread) &&
      !catalogListsThread(*summary.thread)) {
    unlistedNewThreads_.insert(*summary.thread);
  }
  if (existing == hostCache_.rooms.end()) {
    hostCache_.rooms.push_back(std::move(summary));
  } else {
    // Neither the computer's update time nor the room's date goes back.
    if (existing->remoteUpdatedAtMs) {
      summary.remoteUpdatedAtMs =
          std::max(summary.remoteUpdatedAtMs.value_or(0), *existing->remoteUpdatedAtMs);
    }
    summary.updatedAt = std::max(summary.updatedAt, existing->updatedAt);
    *existing = std::move(summary);
  }
  if (!resort) return;
  ChatRoomOrder::sortRoomsByRecency(hostCache_.rooms);
  publishRooms();
}

// --- Saving rooms ------------------------------------------------------------------------

void ProjectChatClient::schedulePersist(const Uuid& roomID) {
  if (dirtyRoomID_ && *dirtyRoomID_ != roomID) flushPersistence();
  dirtyRoomID_ = roomID;
  cancelTask(pendingPersistTask_);
  pendingPersistTask_ = spawn(loop_, debouncedSave(weak_from_this()), "chat room save");
}

Task<void> ProjectChatClient::debouncedSave(std::weak_ptr<ProjectChatClient> weak) {
  co_await sleepFor(co_await currentLoop(), kPersistDelay);
  const auto client = weak.lock();
  if (!client) co_return;
  // This task is ending: flushPersistence must not cancel it.
  client->pendingPersistTask_.reset();
  client->flushPersistence();
}

void ProjectChatClient::flushPersistence() {
  cancelTask(pendingPersistTask_);
  if (!dirtyRoomID_) return;
  const Uuid dirty = *std::exchange(dirtyRoomID_, std::nullopt);
  const auto loaded = loadedRooms_.find(dirty);
  if (loaded == loadedRooms_.end()) return;
  // No baseline of the caller's: the saves know what the store holds, and
  // without that every line is written (a debounced change may be a line's).
  persistRoomNow(CachedChatRoom(loaded->second), std::nullopt, false);
  saveHostIndex();
}

void ProjectChatClient::persistRoomNow(const CachedChatRoom& saved,
                                       const std::optional<CachedChatRoom>& baseline,
                                       bool prependingOlder) {
  if (dirtyRoomID_ == saved.id) {
    // This write replaces the pending one.
    cancelTask(pendingPersistTask_);
    dirtyRoomID_.reset();
  }
  if (!storageHostID_) return;
  if (!saves_.write(saved, *storageHostID_, baseline, prependingOlder, loop_.wallNow())) {
    toast.set(kCouldNotSaveChats);
    return;
  }
  // Every write is of the room as memory holds it, which has the lines of
  // every packet merged so far.
  sendSavedLineAcks(saved.id);
}

void ProjectChatClient::acknowledgeWhenSaved(const ChatPacket& lines) {
  const Uuid& roomID = *lines.room;
  // Without a computer's cache nothing is ever written: waiting would only
  // have the lines sent again.
  if (storageHostID_ && (dirtyRoomID_ == roomID || saves_.hasUnsaved(roomID))) {
    unsavedLineAcks_[roomID].push_back(lines.request);
    return;
  }
  acknowledge(lines.request);
}

void ProjectChatClient::sendSavedLineAcks(const Uuid& room) {
  const auto waiting = unsavedLineAcks_.find(room);
  if (waiting == unsavedLineAcks_.end()) return;
  const std::vector<Uuid> requests = std::move(waiting->second);
  unsavedLineAcks_.erase(waiting);
  for (const Uuid& request : requests) acknowledge(request);
}

// --- Previews of the computers' chats -------------------------------------------------

std::optional<HostChatPreview> ProjectChatClient::chatPreview(const std::string& hostID) {
  std::optional<CachedRoomSummary> summary;
  if (storageHostID_ == hostID) {
    const auto selected = room.get() ? loadedRooms_.find(*room.get()) : loadedRooms_.end();
    if (selected != loadedRooms_.end()) {
      summary = ChatRooms::summaryPreview(selected->second);
    } else if (!hostCache_.rooms.empty()) {
      summary = hostCache_.rooms.front();
    }
    return ChatRooms::hostChatPreview(summary);
  }
  if (loadedExternalHosts_.insert(hostID).second) {
    // Read once: a missing or unreadable index is not read again.
    try {
      if (auto host = store_.loadHost(hostID); host && !host->rooms.empty()) {
        ChatRoomOrder::sortRoomsByRecency(host->rooms);
        externalHostSummaries_.insert_or_assign(hostID, host->rooms.front());
      }
    } catch (const std::exception& e) {
      cacheLog.warning("host index of computer " + hostID + " unreadable: " + e.what());
    }
  }
  if (const auto found = externalHostSummaries_.find(hostID);
      found != externalHostSummaries_.end()) {
    summary = found->second;
  }
  return ChatRooms::hostChatPreview(summary);
}

}  // namespace hx
