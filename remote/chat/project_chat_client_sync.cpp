// The batches of a thread's history: the answers to every history request,
// those of the first synchronisation (ChatSync) among them, with the long
// lines sent in parts.

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::leaveRoom(const CachedRoomSummary& summary) {
  if (summary.thread) {
    threadSyncRequests_.erase(*summary.thread);
    partialSyncText_.erase(*summary.thread);
  }
  if (room.get() != summary.id) return;
  clearSelection();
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
  const auto initial = sync_.inFlightRoom(packet.syncRequestID);
  if (initial && !sync_.acceptBatch(packet, *initial)) return;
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
  if (initial && !more) sync_.roomSynced(packet, *initial);
}

}  // namespace hx
