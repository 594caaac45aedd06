#include "remote/chat/chat_thread_pages.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/codec/unicode_text.h"

namespace hx {

ChatThreadPages::ChatThreadPages(EventLoop& loop, Shown shown, Link link)
    : loop_(loop), shown_(shown), link_(std::move(link)) {}

MonotonicTime ChatThreadPages::after(Seconds delay) const {
  return loop_.now() + std::chrono::round<MonotonicTime::duration>(delay);
}

// --- Asking --------------------------------------------------------------------------------

void ChatThreadPages::request(const CachedChatRoom& target, const std::string& projectID,
                              const std::string& threadID,
                              const std::optional<ChatHistoryCursor>& cursor) {
  if (shown_.initialSyncProgress->has_value()) return;
  if (const auto waiting = requests_.find(threadID);
      waiting != requests_.end() && loop_.now() - waiting->second.started < kThreadSyncInterval) {
    if (cursor && !waiting->second.older) deferredOlderRoom_ = target.id;
    return;
  }
  ChatPacket sync{.kind = "syncThread"};
  sync.room = target.id;
  sync.project = projectID;
  sync.thread = threadID;
  sync.afterTurnID = target.lastSyncedTurnID;
  sync.sinceTimestampMs = target.lastSyncedTimestampMs;
  sync.historyHeadID = target.latestPageID;
  sync.pagedHistory = true;
  sync.supportsSyncTextParts = true;
  sync.historyCursor = cursor;
  requests_.insert_or_assign(threadID, Request{.id = sync.request,
                                               .started = loop_.now(),
                                               .room = target.id,
                                               .older = cursor.has_value()});
  partialText_.erase(threadID);
  link_.send(sync);
}

void ChatThreadPages::initialRequested(const CachedRoomSummary& summary, const Uuid& request) {
  requests_.insert_or_assign(*summary.thread,
                             Request{.id = request, .started = loop_.now(), .room = summary.id});
  partialText_.erase(*summary.thread);
}

// --- The answers ----------------------------------------------------------------------------

bool ChatThreadPages::takeTextPart(ChatPacket& batch, const std::string& threadID) {
  const ChatPacket::TextPart part = *batch.syncTextPart;
  const auto stored = partialText_.find(threadID);
  const std::size_t held = stored == partialText_.end() ? 0 : stored->second.bytes.size();
  const ChatLine* line = batch.lines && !batch.lines->empty() ? &batch.lines->front() : nullptr;
  const bool sameLine = stored == partialText_.end()
                            ? part.byteOffset == 0
                            : line != nullptr && stored->second.line == line->id;
  const auto heldBytes = static_cast<std::int64_t>(held);
  const bool fits = line != nullptr && sameLine && part.byteOffset == heldBytes &&
                    part.totalBytes <= kMaxPartialTextBytes && part.totalBytes >= heldBytes &&
                    static_cast<std::int64_t>(line->text.size()) <= part.totalBytes - heldBytes;
  if (!fits) {
    // Given up: the next refresh asks for the thread again.
    partialText_.erase(threadID);
    requests_.erase(threadID);
    refreshAfter_.insert_or_assign(threadID, MonotonicTime::min());
    return false;
  }
  PartialText partial =
      stored == partialText_.end() ? PartialText{.line = line->id} : std::move(stored->second);
  partial.bytes.insert(partial.bytes.end(), line->text.begin(), line->text.end());
  if (static_cast<std::int64_t>(partial.bytes.size()) < part.totalBytes) {
    partialText_.insert_or_assign(threadID, std::move(partial));
    if (const auto waiting = requests_.find(threadID); waiting != requests_.end()) {
      waiting->second.started = loop_.now();
    }
    return false;
  }
  partialText_.erase(threadID);
  ChatLine whole = *line;
  whole.text = Unicode::replacingInvalidUtf8(
      std::string_view(reinterpret_cast<const char*>(partial.bytes.data()), partial.bytes.size()));
  batch.lines = std::vector<ChatLine>{std::move(whole)};
  return true;
}

void ChatThreadPages::receive(const ChatPacket& packet) {
  const auto initial = link_.initialRoom(packet.syncRequestID);
  if (initial && !link_.acceptInitial(packet, *initial)) return;
  const bool more = packet.hasMoreHistory == true;
  ChatPacket batch = packet;
  bool older = false;
  if (packet.thread && !packet.thread->empty()) {
    const std::string threadID = *packet.thread;
    const auto waiting = requests_.find(threadID);
    const bool requested = waiting != requests_.end();
    if (requested && waiting->second.room != packet.room && waiting->second.id != packet.request &&
        waiting->second.id != packet.syncRequestID) {
      return;
    }
    if (packet.syncTextPart && !takeTextPart(batch, threadID)) return;
    // Looked up again: a part may have ended the request.
    const auto request = requests_.find(threadID);
    if (packet.pagedHistory == true && request != requests_.end()) {
      std::vector<ChatLine> page = request->second.page;
      const std::vector<ChatLine>& lines = batch.lines ? *batch.lines : std::vector<ChatLine>{};
      page.insert(page.end(), lines.begin(), lines.end());
      // More than one page: the reply is not the page asked for.
      if (page.size() > kPagedReplyLineLimit) return;
      request->second.page = std::move(page);
      if (more) return;
      batch.lines = request->second.page;
    }
    if (request != requests_.end() && !more) {
      older = request->second.older;
      requests_.erase(request);
      if (!older) {
        refreshAfter_.insert_or_assign(
            threadID, packet.needsTurnRefresh == true
                          ? MonotonicTime::min()
                          : after(shown_.supportsLiveStream.get() ? kLiveStreamThreadRefreshInterval
                                                                  : kThreadRefreshInterval));
      }
    }
  }

  const std::optional<Uuid> target = packet.room ? packet.room : link_.roomOfThread(packet.thread);
  if (target) link_.merge(batch, *target, older);
  link_.arrived();

  // The older page that had to wait for this request.
  if (!initial && !more && target && deferredOlderRoom_ == target) {
    deferredOlderRoom_.reset();
    if (shown_.room.get() == target) link_.loadOlder();
  }
  if (initial && !more) link_.initialSynced(packet, *initial);
}

std::optional<Uuid> ChatThreadPages::fail(const std::string& threadID, const Uuid& request) {
  if (const auto waiting = requests_.find(threadID);
      waiting != requests_.end() && waiting->second.id == request) {
    const Uuid requestRoom = waiting->second.room;
    requests_.erase(waiting);
    partialText_.erase(threadID);
    deferredOlderRoom_.reset();
    return requestRoom;
  }
  refreshAfter_.insert_or_assign(threadID, after(kFailedThreadRefreshDelay));
  return std::nullopt;
}

bool ChatThreadPages::refreshDue(const std::string& threadID) const {
  const auto refreshAfter = refreshAfter_.find(threadID);
  return refreshAfter == refreshAfter_.end() || loop_.now() >= refreshAfter->second;
}

// --- Ending requests ------------------------------------------------------------------------

void ChatThreadPages::endRequest(const std::string& threadID, const Uuid& request) {
  const auto found = requests_.find(threadID);
  if (found == requests_.end() || found->second.id != request) return;
  requests_.erase(found);
  partialText_.erase(threadID);
}

void ChatThreadPages::leaveRoom(const CachedRoomSummary& summary) {
  if (summary.thread) forget(*summary.thread);
  if (shown_.room.get() != summary.id) return;
  link_.clearSelection();
}

void ChatThreadPages::leaveWindow(const std::optional<std::string>& threadID) {
  if (threadID) {
    const auto request = requests_.find(*threadID);
    // A page of older history asked for another window is abandoned.
    if (request != requests_.end() && request->second.older) {
      requests_.erase(request);
      partialText_.erase(*threadID);
    }
  }
  deferredOlderRoom_.reset();
}

void ChatThreadPages::forget(const std::string& threadID) {
  requests_.erase(threadID);
  partialText_.erase(threadID);
}

void ChatThreadPages::forgetRequests() {
  requests_.clear();
  partialText_.clear();
}

void ChatThreadPages::reset() {
  forgetRequests();
  refreshAfter_.clear();
}

}  // namespace hx
