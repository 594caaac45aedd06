// The catalog requests and the first synchronisation: the requests with the
// expiry of a full one, the selection sheet, applying the person's choice,
// the pump that keeps four rooms' history requests in flight with its
// watchdog, and the completion.

#include "remote/chat/chat_sync.h"

#include <algorithm>

#include "core/chat/chat_timeline.h"
#include "platform/runtime/log.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

const Logger chatSyncLog("chat");

bool hasThreadName(const std::optional<std::string>& text) { return text && !text->empty(); }

void cancelTimer(std::optional<TaskHandle>& task) {
  if (task) task->cancel();
  task.reset();
}

}  // namespace

ChatSync::ChatSync(EventLoop& loop, ChatRoomRegistry& registry, Shown shown, Link link)
    : loop_(loop),
      registry_(registry),
      shown_(shown),
      link_(std::move(link)),
      nextCatalogRefresh_(after(kCatalogRefreshInterval)) {}

ChatSync::~ChatSync() {
  cancelTimer(timeout_);
  cancelTimer(catalogExpiry_);
}

MonotonicTime ChatSync::after(Seconds delay) const {
  return loop_.now() + std::chrono::round<MonotonicTime::duration>(delay);
}

std::string ChatSync::initialSyncProgressText(std::size_t completed, std::size_t total) {
  if (total == 0) return kSyncingSettings;
  return "Syncing " + std::to_string(completed) + "/" + std::to_string(total) + "…";
}

// --- Requests -------------------------------------------------------------------------

void ChatSync::syncCatalog(bool force) {
  if (!shown_.ready.get()) return;
  nextCatalogRefresh_ = after(shown_.supportsLiveStream.get() ? kLiveStreamCatalogRefreshInterval
                                                              : kCatalogRefreshInterval);
  ChatPacket request{.kind = "syncCatalog"};
  if (force || !registry_.index().hasCompletedInitialSync) {
    request.includeAll = true;
    catalogRequest_ = request.request;
    link_.send(request);
    catalogExpiry_ = spawn(loop_, expireCatalogRequest(self_, request), "catalog request expiry");
    return;
  }
  request.includeAll = false;
  request.syncedProjects = std::vector<std::string>(registry_.index().syncedProjectIDs.begin(),
                                                    registry_.index().syncedProjectIDs.end());
  link_.send(request);
}

Task<void> ChatSync::expireCatalogRequest(std::weak_ptr<ChatSync*> weak, ChatPacket sent) {
  co_await sleepFor(co_await currentLoop(), kCatalogRequestTimeout);
  const auto self = weak.lock();
  if (!self) co_return;
  ChatSync& sync = **self;
  if (sync.catalogRequest_ != sent.request) co_return;
  if (sync.registry_.index().hasCompletedInitialSync || !sync.shown_.ready.get()) co_return;
  ChatPacket expired{.kind = "error", .request = sent.request};
  expired.text = kTimedOut;
  sync.link_.receive(expired);
}

void ChatSync::holdCatalogRefresh() {
  nextCatalogRefresh_ = std::max(nextCatalogRefresh_, after(kLiveStreamCatalogRefreshInterval));
}

void ChatSync::syncRoomIfNeeded(const Uuid& roomID, bool force) {
  if (!shown_.ready.get()) return;
  const auto target = registry_.room(roomID);
  if (!target || !target->project || !hasThreadName(target->thread)) return;
  if (!force && target->lastSyncedTurnID) {
    const auto summary = std::ranges::find(registry_.index().rooms, roomID, &CachedRoomSummary::id);
    const std::int64_t announced =
        summary == registry_.index().rooms.end() ? 0 : summary->remoteUpdatedAtMs.value_or(0);
    if (target->remoteUpdatedAtMs.value_or(0) >= announced) return;
  }
  link_.requestRoomHistory(*target);
}

// --- The selection sheet -----------------------------------------------------------------

void ChatSync::presentInitialSyncSelection(bool forceCatalog) {
  if (!registry_.hostID() || registry_.index().hasCompletedInitialSync || deferredForSession_) {
    return;
  }
  shown_.isInitialSyncSelection.set(true);
  if (shown_.syncCandidateNodes->empty()) {
    shown_.syncCandidateNodes.set(registry_.index().catalogNodes);
  }
  shown_.showSyncSelectionSheet.set(true);
  if (!shown_.ready.get() || shown_.initialSyncProgress->has_value()) return;
  if (forceCatalog || (!shown_.receivedFullCatalog.get() && !catalogRequest_)) syncCatalog(true);
}

void ChatSync::showSyncSelection(std::optional<bool> initial) {
  shown_.isInitialSyncSelection.set(initial.value_or(!registry_.index().hasCompletedInitialSync));
  deferredForSession_ = false;
  const bool running = shown_.initialSyncProgress->has_value();
  if (!running) shown_.initialSyncError.set(std::nullopt);
  if (shown_.syncCandidateNodes->empty()) {
    shown_.syncCandidateNodes.set(registry_.index().catalogNodes);
  }
  shown_.showSyncSelectionSheet.set(true);
  // The sheet lists the whole catalog.
  if (shown_.ready.get() && !running) syncCatalog(true);
}

void ChatSync::dismissSyncSelection() {
  if (shown_.initialSyncProgress->has_value()) cancelInitialSync();
  shown_.showSyncSelectionSheet.set(false);
  if (!registry_.index().hasCompletedInitialSync) deferredForSession_ = true;
}

void ChatSync::cancelInitialSync() {
  if (!shown_.initialSyncProgress->has_value()) return;
  reset(std::nullopt);
  registry_.saveIndex();
  registry_.publish();
}

void ChatSync::startInitialSync(const std::set<std::string>& projectIDs,
                                const std::set<std::string>& excludedThreadIDs) {
  if (shown_.initialSyncProgress->has_value()) return;
  const bool first = !registry_.index().hasCompletedInitialSync;
  const auto& candidates = shown_.syncCandidateNodes.get();
  if (first) {
    const auto offered = [&](const std::string& id) {
      return std::ranges::find(candidates, id, &CatalogProjectNode::projectID) != candidates.end();
    };
    if (!shown_.ready.get() || !shown_.receivedFullCatalog.get() ||
        !std::ranges::all_of(projectIDs, offered)) {
      shown_.initialSyncError.set(kConnectAndReload);
      return;
    }
    // A listing that may be cut short would leave threads out unnoticed.
    if (std::ranges::any_of(
            projectIDs, [&](const auto& id) { return possiblyTruncatedProjects_.contains(id); })) {
      shown_.initialSyncError.set(kUpdateHost);
      return;
    }
  }

  CachedChatHost& index = registry_.index();
  index.hasSavedSyncSelection = true;
  index.syncedProjectIDs = projectIDs;
  index.excludedThreadIDs = excludedThreadIDs;
  std::erase_if(index.pinnedProjectIDs, [&](const auto& id) { return !projectIDs.contains(id); });
  std::erase_if(index.collapsedProjectIDs,
                [&](const auto& id) { return !projectIDs.contains(id); });
  if (projectIDs.empty()) index.allProjectsCollapsed = false;

  std::vector<CachedRoomSummary> leaving;
  for (const CachedRoomSummary& summary : index.rooms) {
    if ((summary.project && !projectIDs.contains(*summary.project)) ||
        (summary.thread && excludedThreadIDs.contains(*summary.thread))) {
      leaving.push_back(summary);
    }
  }
  for (const CachedRoomSummary& summary : leaving) {
    registry_.remove(summary.id);
    link_.roomLeft(summary);
  }

  link_.applyCatalog(candidates.empty() ? registry_.index().catalogNodes : candidates, true, false);

  if (!first) {
    shown_.showSyncSelectionSheet.set(false);
    shown_.isInitialSyncSelection.set(false);
    registry_.saveIndex();
    registry_.publish();
    if (shown_.ready.get()) syncCatalog(false);
    return;
  }

  initialRooms_.clear();
  for (const CatalogProjectNode& node : registry_.index().catalogNodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      const auto summary =
          std::ranges::find_if(registry_.index().rooms, [&](const CachedRoomSummary& s) {
            return s.project == node.projectID && s.thread == session.threadID;
          });
      if (summary != registry_.index().rooms.end()) initialRooms_.push_back(*summary);
    }
  }
  nextRoomIndex_ = 0;
  completedRooms_ = 0;
  shown_.initialSyncCompletedCount.set(0);
  shown_.initialSyncTotalCount.set(static_cast<int>(initialRooms_.size()));
  configCompleted_ = false;
  inFlightRooms_.clear();
  deferredForSession_ = false;
  shown_.initialSyncError.set(std::nullopt);
  shown_.isInitialSyncSelection.set(true);
  shown_.showSyncSelectionSheet.set(true);
  registry_.saveIndex();
  shown_.initialSyncProgress.set(initialSyncProgressText(0, initialRooms_.size()));
  ChatPacket configRead{.kind = "modelConfigRead"};
  configRequest_ = configRead.request;
  restartTimeout();
  link_.send(configRead);
  requestNextInitialRooms();
}

bool ChatSync::isRoomSyncInFlight(const Uuid& roomID) const {
  return std::ranges::any_of(inFlightRooms_,
                             [&](const auto& entry) { return entry.second.id == roomID; });
}

// --- The request pump and its watchdog ------------------------------------------------------

void ChatSync::requestNextInitialRooms() {
  if (!shown_.initialSyncProgress->has_value()) return;
  while (inFlightRooms_.size() < kInitialRoomsInFlight) {
    if (static_cast<std::size_t>(nextRoomIndex_) >= initialRooms_.size()) break;
    const CachedRoomSummary next = initialRooms_[static_cast<std::size_t>(nextRoomIndex_)];
    ++nextRoomIndex_;
    if (!next.thread || !next.project) return reset(kReloadAndTryAgain);
    // The whole history, paged from the newest end.
    ChatPacket sync{.kind = "syncThread"};
    sync.room = next.id;
    sync.project = next.project;
    sync.thread = next.thread;
    sync.supportsSyncTextParts = true;
    sync.pagedHistory = true;
    link_.roomRequested(next, sync.request);
    inFlightRooms_.insert_or_assign(sync.request, next);
    link_.send(sync);
  }
  restartTimeout();
}

void ChatSync::restartTimeout() {
  cancelTimer(timeout_);
  timeout_ = spawn(loop_, watch(self_), "first synchronisation watchdog");
}

Task<void> ChatSync::watch(std::weak_ptr<ChatSync*> weak) {
  co_await sleepFor(co_await currentLoop(), kInitialSyncTimeout);
  const auto self = weak.lock();
  if (!self || !(*self)->shown_.initialSyncProgress->has_value()) co_return;
  // This task is ending: the reset must not cancel it.
  (*self)->timeout_.reset();
  (*self)->reset(kTimedOut);
}

void ChatSync::reset(const std::optional<std::string>& error) {
  cancelTimer(timeout_);
  for (const auto& [request, summary] : inFlightRooms_) {
    if (summary.thread) link_.endRoomRequest(*summary.thread, request);
  }
  configRequest_.reset();
  configCompleted_ = false;
  inFlightRooms_.clear();
  initialRooms_.clear();
  nextRoomIndex_ = 0;
  completedRooms_ = 0;
  shown_.initialSyncCompletedCount.set(0);
  shown_.initialSyncTotalCount.set(0);
  shown_.initialSyncProgress.set(std::nullopt);
  shown_.initialSyncError.set(error);
  ChatRoomOrder::sortRoomsByRecency(registry_.index().rooms);
}

void ChatSync::completeIfDone() {
  if (!shown_.initialSyncProgress->has_value() || !registry_.hostID() || !configCompleted_ ||
      static_cast<std::size_t>(nextRoomIndex_) < initialRooms_.size() || !inFlightRooms_.empty()) {
    return;
  }
  ChatRoomOrder::sortRoomsByRecency(registry_.index().rooms);
  CachedChatHost completed = registry_.index();
  completed.hasCompletedInitialSync = true;
  try {
    registry_.store().saveHost(completed, *registry_.hostID());
  } catch (const std::exception& e) {
    // Not marked: the synchronisation is offered again.
    chatSyncLog.error("host index not saved at the end of the first synchronisation: " +
                      std::string(e.what()));
    return reset(kCouldNotSaveTryAgain);
  }
  registry_.index() = std::move(completed);
  reset(std::nullopt);
  shown_.isInitialSyncSelection.set(false);
  shown_.showSyncSelectionSheet.set(false);
  registry_.publish();
}

// --- Answers --------------------------------------------------------------------------

void ChatSync::fullCatalogCame(const ChatPacket& packet,
                               const std::vector<CatalogProjectNode>& nodes) {
  catalogRequest_.reset();
  shown_.receivedFullCatalog.set(packet.catalogNodes.has_value());
  possiblyTruncatedProjects_.clear();
  if (packet.completeSessionCatalog != true) {
    for (const CatalogProjectNode& node : ChatRooms::truncatedCatalogNodes(nodes)) {
      possiblyTruncatedProjects_.insert(node.projectID);
    }
  }
  if (!shown_.initialSyncProgress->has_value()) shown_.initialSyncError.set(std::nullopt);
  shown_.syncCandidateNodes.set(applyingPendingThreadEdits(nodes, registry_.index()));
  if (!registry_.index().hasCompletedInitialSync && !deferredForSession_) {
    shown_.isInitialSyncSelection.set(true);
    shown_.showSyncSelectionSheet.set(true);
  }
}

bool ChatSync::answerError(const ChatPacket& packet) {
  const Uuid& request = packet.request;
  if (catalogRequest_ == request && !registry_.index().hasCompletedInitialSync) {
    catalogRequest_.reset();
    shown_.receivedFullCatalog.set(false);
    if (!deferredForSession_) {
      shown_.isInitialSyncSelection.set(true);
      shown_.showSyncSelectionSheet.set(true);
    }
    shown_.initialSyncError.set(packet.text.value_or(kCouldNotLoadChats));
    return true;
  }
  if (configRequest_ == request || inFlightRoom(packet.syncRequestID)) {
    reset(packet.text.value_or(kCouldNotLoadChats));
    return true;
  }
  return false;
}

bool ChatSync::answerModelConfig(const ChatPacket& packet) {
  if (!configRequest_ || *configRequest_ != packet.request) return false;
  configRequest_.reset();
  if (!packet.modelConfig) {
    reset(packet.text.value_or(kTryAgain));
    return true;
  }
  link_.applyModelConfig(packet);
  configCompleted_ = true;
  restartTimeout();
  completeIfDone();
  return true;
}

std::optional<CachedRoomSummary> ChatSync::inFlightRoom(const std::optional<Uuid>& request) const {
  if (!request) return std::nullopt;
  const auto found = inFlightRooms_.find(*request);
  if (found == inFlightRooms_.end()) return std::nullopt;
  return found->second;
}

bool ChatSync::acceptBatch(const ChatPacket& packet, const CachedRoomSummary& summary) {
  // Only a host that pages answers the first synchronisation right.
  if (packet.pagedHistory != true || packet.room != summary.id || packet.thread != summary.thread) {
    reset(kUpdateHost);
    return false;
  }
  restartTimeout();
  return true;
}

void ChatSync::roomSynced(const ChatPacket& packet, const CachedRoomSummary& summary) {
  if (registry_.writeFailed(summary.id)) return reset(kCouldNotSaveTryAgain);
  // Synchronised rooms stay in the store, not in memory, unless on screen.
  if (shown_.room.get() != summary.id) registry_.releaseIfSaved(summary.id);
  inFlightRooms_.erase(*packet.syncRequestID);
  ++completedRooms_;
  shown_.initialSyncCompletedCount.set(completedRooms_);
  shown_.initialSyncProgress.set(
      initialSyncProgressText(static_cast<std::size_t>(completedRooms_), initialRooms_.size()));
  requestNextInitialRooms();
  completeIfDone();
}

}  // namespace hx
