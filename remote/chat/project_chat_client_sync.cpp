// The first synchronisation with a computer: the selection sheet, applying
// the person's choice, the pump that keeps four rooms' history requests in
// flight with its watchdog, the batches of a thread's history that answer
// them (and every other history request), and the completion.

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_order.h"

namespace hx {

namespace {

const Logger syncLog("chat");

}  // namespace

std::string ProjectChatClient::initialSyncProgressText(std::size_t completed, std::size_t total) {
  if (total == 0) return kSyncingSettings;
  return "Syncing " + std::to_string(completed) + "/" + std::to_string(total) + "…";
}

// --- The selection sheet -----------------------------------------------------------------

void ProjectChatClient::showSyncSelection(std::optional<bool> initial) {
  isInitialSyncSelection.set(initial.value_or(!registry_.index().hasCompletedInitialSync));
  initialSyncDeferredForSession_ = false;
  const bool running = initialSyncProgress->has_value();
  if (!running) initialSyncError.set(std::nullopt);
  if (syncCandidateNodes->empty()) syncCandidateNodes.set(registry_.index().catalogNodes);
  showSyncSelectionSheet.set(true);
  // The sheet lists the whole catalog.
  if (ready.get() && !running) syncCatalog(true);
}

void ProjectChatClient::dismissSyncSelection() {
  if (initialSyncProgress->has_value()) cancelInitialSync();
  showSyncSelectionSheet.set(false);
  if (!registry_.index().hasCompletedInitialSync) initialSyncDeferredForSession_ = true;
}

void ProjectChatClient::cancelInitialSync() {
  if (!initialSyncProgress->has_value()) return;
  resetInitialSync(std::nullopt);
  registry_.saveIndex();
  registry_.publish();
}

void ProjectChatClient::startInitialSync(const std::set<std::string>& projectIDs,
                                         const std::set<std::string>& excludedThreadIDs) {
  if (initialSyncProgress->has_value()) return;
  const bool first = !registry_.index().hasCompletedInitialSync;
  if (first) {
    const auto offered = [&](const std::string& id) {
      return std::ranges::find(syncCandidateNodes.get(), id, &CatalogProjectNode::projectID) !=
             syncCandidateNodes->end();
    };
    if (!ready.get() || !receivedFullCatalog.get() || !std::ranges::all_of(projectIDs, offered)) {
      initialSyncError.set(kConnectAndReload);
      return;
    }
    // A listing that may be cut short would leave threads out unnoticed.
    if (std::ranges::any_of(
            projectIDs, [&](const auto& id) { return possiblyTruncatedProjects_.contains(id); })) {
      initialSyncError.set(kUpdateHost);
      return;
    }
  }

  registry_.index().hasSavedSyncSelection = true;
  registry_.index().syncedProjectIDs = projectIDs;
  registry_.index().excludedThreadIDs = excludedThreadIDs;
  std::erase_if(registry_.index().pinnedProjectIDs,
                [&](const auto& id) { return !projectIDs.contains(id); });
  std::erase_if(registry_.index().collapsedProjectIDs,
                [&](const auto& id) { return !projectIDs.contains(id); });
  if (projectIDs.empty()) registry_.index().allProjectsCollapsed = false;

  std::vector<CachedRoomSummary> leaving;
  for (const CachedRoomSummary& summary : registry_.index().rooms) {
    if ((summary.project && !projectIDs.contains(*summary.project)) ||
        (summary.thread && excludedThreadIDs.contains(*summary.thread))) {
      leaving.push_back(summary);
    }
  }
  for (const CachedRoomSummary& summary : leaving) {
    if (summary.thread) {
      threadSyncRequests_.erase(*summary.thread);
      partialSyncText_.erase(*summary.thread);
    }
    registry_.remove(summary.id);
    if (room.get() == summary.id) {
      room.set(std::nullopt);
      project.set(std::nullopt);
      thread.set(std::nullopt);
      scrollID.set(std::nullopt);
      lines.set({});
      draft.set("");
    }
  }

  applyCatalog(
      syncCandidateNodes->empty() ? registry_.index().catalogNodes : syncCandidateNodes.get(), true,
      false);

  if (!first) {
    showSyncSelectionSheet.set(false);
    isInitialSyncSelection.set(false);
    registry_.saveIndex();
    registry_.publish();
    if (ready.get()) syncCatalog(false);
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
  initialNextRoomIndex_ = 0;
  initialCompletedRooms_ = 0;
  initialSyncCompletedCount.set(0);
  initialSyncTotalCount.set(static_cast<int>(initialRooms_.size()));
  initialConfigCompleted_ = false;
  initialInFlightRooms_.clear();
  initialSyncDeferredForSession_ = false;
  initialSyncError.set(std::nullopt);
  isInitialSyncSelection.set(true);
  showSyncSelectionSheet.set(true);
  registry_.saveIndex();
  initialSyncProgress.set(initialSyncProgressText(0, initialRooms_.size()));
  ChatPacket configRead{.kind = "modelConfigRead"};
  initialConfigRequest_ = configRead.request;
  restartInitialSyncTimeout();
  sendPacket(configRead);
  requestNextInitialRooms();
}

// --- The request pump and its watchdog ------------------------------------------------------

void ProjectChatClient::requestNextInitialRooms() {
  if (!initialSyncProgress->has_value()) return;
  while (initialInFlightRooms_.size() < kInitialRoomsInFlight) {
    if (static_cast<std::size_t>(initialNextRoomIndex_) >= initialRooms_.size()) break;
    const CachedRoomSummary next = initialRooms_[static_cast<std::size_t>(initialNextRoomIndex_)];
    ++initialNextRoomIndex_;
    if (!next.thread || !next.project) return resetInitialSync(kReloadAndTryAgain);
    // The whole history, paged from the newest end.
    ChatPacket sync{.kind = "syncThread"};
    sync.room = next.id;
    sync.project = next.project;
    sync.thread = next.thread;
    sync.supportsSyncTextParts = true;
    sync.pagedHistory = true;
    threadSyncRequests_.insert_or_assign(
        *next.thread, ThreadRequest{.id = sync.request, .started = loop_.now(), .room = next.id});
    partialSyncText_.erase(*next.thread);
    initialInFlightRooms_.insert_or_assign(sync.request, next);
    sendPacket(sync);
  }
  restartInitialSyncTimeout();
}

void ProjectChatClient::restartInitialSyncTimeout() {
  cancelTask(initialTimeout_);
  initialTimeout_ =
      spawn(loop_, watchInitialSync(weak_from_this()), "first synchronisation watchdog");
}

Task<void> ProjectChatClient::watchInitialSync(std::weak_ptr<ProjectChatClient> weak) {
  co_await sleepFor(co_await currentLoop(), kInitialSyncTimeout);
  const auto client = weak.lock();
  if (!client || !client->initialSyncProgress->has_value()) co_return;
  // This task is ending: the reset must not cancel it.
  client->initialTimeout_.reset();
  client->resetInitialSync(kTimedOut);
}

void ProjectChatClient::completeInitialSyncIfDone() {
  if (!initialSyncProgress->has_value() || !registry_.hostID() || !initialConfigCompleted_ ||
      static_cast<std::size_t>(initialNextRoomIndex_) < initialRooms_.size() ||
      !initialInFlightRooms_.empty()) {
    return;
  }
  ChatRoomOrder::sortRoomsByRecency(registry_.index().rooms);
  CachedChatHost completed = registry_.index();
  completed.hasCompletedInitialSync = true;
  try {
    registry_.store().saveHost(completed, *registry_.hostID());
  } catch (const std::exception& e) {
    // Not marked: the synchronisation is offered again.
    syncLog.error("host index not saved at the end of the first synchronisation: " +
                  std::string(e.what()));
    return resetInitialSync(kCouldNotSaveTryAgain);
  }
  registry_.index() = std::move(completed);
  resetInitialSync(std::nullopt);
  isInitialSyncSelection.set(false);
  showSyncSelectionSheet.set(false);
  registry_.publish();
}

// --- A thread's history ------------------------------------------------------------------------

bool ProjectChatClient::takeTextPart(ChatPacket& delta, const std::string& threadID) {
  const ChatPacket::TextPart part = *delta.syncTextPart;
  const auto stored = partialSyncText_.find(threadID);
  const std::size_t held = stored == partialSyncText_.end() ? 0 : stored->second.bytes.size();
  const ChatLine* line = delta.lines && !delta.lines->empty() ? &delta.lines->front() : nullptr;
  const bool sameLine = stored == partialSyncText_.end()
                            ? part.byteOffset == 0
                            : line != nullptr && stored->second.line == line->id;
  const auto heldBytes = static_cast<std::int64_t>(held);
  const bool fits = line != nullptr && sameLine && part.byteOffset == heldBytes &&
                    part.totalBytes <= kMaxPartialTextBytes && part.totalBytes >= heldBytes &&
                    static_cast<std::int64_t>(line->text.size()) <= part.totalBytes - heldBytes;
  if (!fits) {
    // Given up: the next refresh asks for the thread again.
    partialSyncText_.erase(threadID);
    threadSyncRequests_.erase(threadID);
    threadRefreshAfter_.insert_or_assign(threadID, MonotonicTime::min());
    return false;
  }
  PartialText partial =
      stored == partialSyncText_.end() ? PartialText{.line = line->id} : std::move(stored->second);
  partial.bytes.insert(partial.bytes.end(), line->text.begin(), line->text.end());
  if (static_cast<std::int64_t>(partial.bytes.size()) < part.totalBytes) {
    partialSyncText_.insert_or_assign(threadID, std::move(partial));
    if (const auto waiting = threadSyncRequests_.find(threadID);
        waiting != threadSyncRequests_.end()) {
      waiting->second.started = loop_.now();
    }
    return false;
  }
  partialSyncText_.erase(threadID);
  ChatLine whole = *line;
  whole.text = Unicode::replacingInvalidUtf8(
      std::string_view(reinterpret_cast<const char*>(partial.bytes.data()), partial.bytes.size()));
  delta.lines = std::vector<ChatLine>{std::move(whole)};
  return true;
}

void ProjectChatClient::onThreadDelta(const ChatPacket& packet) {
  const auto initial = initialInFlightSummary(packet.syncRequestID);
  if (initial) {
    // Only a host that pages answers the first synchronisation right.
    if (packet.pagedHistory != true || packet.room != initial->id ||
        packet.thread != initial->thread) {
      return resetInitialSync(kUpdateHost);
    }
    restartInitialSyncTimeout();
  }
  const bool more = packet.hasMoreHistory == true;
  ChatPacket delta = packet;
  bool older = false;
  if (packet.thread && !packet.thread->empty()) {
    const std::string threadID = *packet.thread;
    const auto waiting = threadSyncRequests_.find(threadID);
    const bool requested = waiting != threadSyncRequests_.end();
    if (requested && waiting->second.room != packet.room && waiting->second.id != packet.request &&
        waiting->second.id != packet.syncRequestID) {
      return;
    }
    if (packet.syncTextPart && !takeTextPart(delta, threadID)) return;
    // Looked up again: a part may have ended the request.
    const auto request = threadSyncRequests_.find(threadID);
    if (packet.pagedHistory == true && request != threadSyncRequests_.end()) {
      std::vector<ChatLine> page = request->second.page;
      const std::vector<ChatLine>& batch = delta.lines ? *delta.lines : std::vector<ChatLine>{};
      page.insert(page.end(), batch.begin(), batch.end());
      // More than one page: the reply is not the page asked for.
      if (page.size() > kPagedReplyLineLimit) return;
      request->second.page = std::move(page);
      if (more) return;
      delta.lines = request->second.page;
    }
    if (request != threadSyncRequests_.end() && !more) {
      older = request->second.older;
      threadSyncRequests_.erase(request);
      if (!older) {
        threadRefreshAfter_.insert_or_assign(
            threadID, packet.needsTurnRefresh == true
                          ? MonotonicTime::min()
                          : after(supportsLiveStream.get() ? kLiveStreamThreadRefreshInterval
                                                           : kThreadRefreshInterval));
      }
    }
  }

  const std::optional<Uuid> target =
      packet.room ? packet.room : roomIDForOptionalThread(packet.thread);
  if (target) mergeIncomingLines(delta, *target, older);
  ++syncGeneration_;

  // The older page that had to wait for this request.
  if (!initial && !more && target && deferredOlderRoom_ == target) {
    deferredOlderRoom_.reset();
    if (room.get() == target) window_.loadOlderHistory();
  }
  if (!initial || more) return;
  if (registry_.writeFailed(initial->id)) return resetInitialSync(kCouldNotSaveTryAgain);
  // Synchronised rooms stay in the store, not in memory, unless on screen.
  if (room.get() != initial->id) registry_.releaseIfSaved(initial->id);
  initialInFlightRooms_.erase(*packet.syncRequestID);
  ++initialCompletedRooms_;
  initialSyncCompletedCount.set(initialCompletedRooms_);
  initialSyncProgress.set(initialSyncProgressText(static_cast<std::size_t>(initialCompletedRooms_),
                                                  initialRooms_.size()));
  requestNextInitialRooms();
  completeInitialSyncIfDone();
}

}  // namespace hx
