// The selected room's window: the newest lines the conversation shows, the
// room list, the scroll position, entering the room again, and older history
// paged in from the store or asked of the computer.

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_order.h"

namespace hx {

namespace {

const Logger windowLog("chat");

// Makes the shown line `held` what `now` is. A streamed answer grows by every
// delta, and copying it whole each time would cost as much as the answer is
// long: a text that goes on from the shown one has only its new end copied.
void takeLine(ChatLine& held, const ChatLine& now) {
  if (now.text.size() <= held.text.size() || !std::string_view(now.text).starts_with(held.text)) {
    held = now;
    return;
  }
  // Binding every member fails the build when ChatLine gains one this forgets.
  const auto& [id, role, text, date, delivery, attachment, origin, codexTurnID, turnSequence,
               isReplyPreview, changeRevision, codexItemID, isStreaming, isCommentary, turnTrace] =
      now;
  held.text.append(text, held.text.size());
  held.id = id;
  held.role = role;
  held.date = date;
  held.delivery = delivery;
  held.attachment = attachment;
  held.origin = origin;
  held.codexTurnID = codexTurnID;
  held.turnSequence = turnSequence;
  held.isReplyPreview = isReplyPreview;
  held.changeRevision = changeRevision;
  held.codexItemID = codexItemID;
  held.isStreaming = isStreaming;
  held.isCommentary = isCommentary;
  held.turnTrace = turnTrace;
}

}  // namespace

void ProjectChatClient::showRoom(const CachedChatRoom& shown) {
  if (shown.thread) {
    const auto request = threadSyncRequests_.find(*shown.thread);
    // A page of older history asked for another window is abandoned.
    if (request != threadSyncRequests_.end() && request->second.older) {
      threadSyncRequests_.erase(request);
      partialSyncText_.erase(*shown.thread);
    }
  }
  deferredOlderRoom_.reset();
  historyAnchorID_.reset();
  visibleLimit_ = kVisibleLimit;
  const auto limit = static_cast<std::size_t>(kVisibleLimit);
  if (!registry_.hostID() || shown.lines.size() <= limit) return publishLines(shown);
  // Lines leave memory only once the store holds them: a pending debounced
  // save of the room is written first, and a room the store lags behind
  // stays whole.
  if (registry_.savePending(shown.id)) registry_.flush();
  if (registry_.writeFailed(shown.id)) return publishLines(shown);
  CachedChatRoom trimmed = shown;
  trimmed.lines.erase(trimmed.lines.begin(),
                      trimmed.lines.end() - static_cast<std::ptrdiff_t>(limit));
  trimmed.hasOlderLocalLines = true;
  registry_.holdTrimmed(trimmed);
  publishLines(trimmed);
}

void ProjectChatClient::publishLines(const CachedChatRoom& shown) {
  const std::size_t count = std::min(shown.lines.size(), static_cast<std::size_t>(visibleLimit_));
  const std::span<const ChatLine> window(shown.lines.data() + (shown.lines.size() - count), count);
  const bool older =
      count < shown.lines.size() || shown.hasOlderLocalLines || shown.historyCursor.has_value();
  updateWindow(window);
  if (older != hasOlderHistory.get()) hasOlderHistory.set(older);
}

void ProjectChatClient::updateWindow(std::span<const ChatLine> window) {
  const std::vector<ChatLine>& shown = lines.get();
  // Where the window starts in what is shown: the shown lines before it left
  // the window's front.
  std::size_t dropped = shown.size();
  if (!window.empty()) {
    const auto first = std::ranges::find(shown, window.front().id, &ChatLine::id);
    dropped = static_cast<std::size_t>(first - shown.begin());
  }
  const std::size_t kept = std::min(shown.size() - dropped, window.size());
  // The window must go on where the shown lines end; anything else (a line
  // removed or moved) is published whole.
  const bool aligned =
      dropped + kept == shown.size() &&
      std::ranges::equal(window.first(kept), std::span(shown).subspan(dropped, kept),
                         std::ranges::equal_to{}, &ChatLine::id, &ChatLine::id);
  if (!aligned) {
    lines.set(std::vector<ChatLine>(window.begin(), window.end()));
    return;
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < kept; ++i) {
    if (window[i] != shown[dropped + i]) changed.push_back(i);
  }
  if (dropped == 0 && changed.empty() && kept == window.size()) return;
  lines.modify([&](std::vector<ChatLine>& held) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(dropped));
    for (const std::size_t i : changed) takeLine(held[i], window[i]);
    held.insert(held.end(), window.begin() + static_cast<std::ptrdiff_t>(kept), window.end());
  });
}

void ProjectChatClient::setScrollID(const std::optional<std::string>& id) {
  if (id == scrollID.get()) return;
  scrollID.set(id);
  if (!room.get()) return;
  CachedChatRoom& target = loadedSelectedRoom();
  target.scrollID = id;
  registry_.schedulePersist(target.id);
}

void ProjectChatClient::reenterSelectedRoom() {
  if (room.get()) {
    if (const auto shown = registry_.room(*room.get())) showRoom(*shown);
  }
  roomEntryToken.set(roomEntryToken.get() + 1);
}

// --- Older history ------------------------------------------------------------------------

void ProjectChatClient::registerHistoryView(const Uuid& view) {
  if (!historyViews_.insert(view).second || !room.get()) return;
  const auto shown = registry_.room(*room.get());
  if (!shown) return;
  showRoom(*shown);
  sync_.syncRoomIfNeeded(shown->id, false);
}

void ProjectChatClient::unregisterHistoryView(const Uuid& view) { historyViews_.erase(view); }

void ProjectChatClient::loadOlderHistory() {
  if (!room.get() || !hasOlderHistory.get()) return;
  auto shown = registry_.room(*room.get());
  if (!shown) return;
  historyAnchorID_ = lines->empty() ? std::nullopt : std::optional(lines->front().id);
  const std::size_t target = lines->size() + ChatHistoryStore::pageSize;

  if (shown->hasOlderLocalLines && !shown->lines.empty() && registry_.hostID()) {
    ChatHistoryStore::LinePage page;
    try {
      page = registry_.store().loadLines(shown->id, *registry_.hostID(), shown->lines.front().id);
    } catch (const std::exception& e) {
      windowLog.warning("older lines of room " + shown->id.toString() + " unreadable: " + e.what());
      toast.set(kCouldNotLoadChats);
      return;
    }
    std::set<Uuid> held;
    for (const ChatLine& line : shown->lines) held.insert(line.id);
    std::erase_if(page.lines, [&](const ChatLine& line) { return held.contains(line.id); });
    if (!page.lines.empty()) {
      page.lines.insert(page.lines.end(), shown->lines.begin(), shown->lines.end());
      shown->lines = std::move(page.lines);
      ChatRoomOrder::sortLinesByDate(shown->lines);
    }
    shown->hasOlderLocalLines = page.hasMore;
    registry_.hold(*shown);
  }

  if (ready.get() && shown->historyCursor && shown->project && shown->thread) {
    const auto boundary =
        shown->historyBoundaryID
            ? std::ranges::find(shown->lines, *shown->historyBoundaryID, &ChatLine::id)
            : shown->lines.end();
    const bool fewerThanTarget = shown->lines.size() < target;
    const bool fewAfterBoundary = boundary != shown->lines.end() &&
                                  static_cast<std::size_t>(shown->lines.end() - boundary) < target;
    if (fewerThanTarget || fewAfterBoundary) {
      return requestThreadSync(*shown, *shown->project, *shown->thread, shown->historyCursor);
    }
  }
  if (!ready.get() && shown->lines.size() == lines->size() && shown->historyCursor) {
    toast.set(kConnectToLoadOlder);
  }
  visibleLimit_ = static_cast<int>(std::min(shown->lines.size(), target));
  publishLines(*shown);
}

void ProjectChatClient::requestThreadSync(const CachedChatRoom& target,
                                          const std::string& projectID, const std::string& threadID,
                                          const std::optional<ChatHistoryCursor>& cursor) {
  if (initialSyncProgress->has_value()) return;
  if (const auto waiting = threadSyncRequests_.find(threadID);
      waiting != threadSyncRequests_.end() &&
      loop_.now() - waiting->second.started < kThreadSyncInterval) {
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
  threadSyncRequests_.insert_or_assign(threadID, ThreadRequest{.id = sync.request,
                                                               .started = loop_.now(),
                                                               .room = target.id,
                                                               .older = cursor.has_value()});
  partialSyncText_.erase(threadID);
  sendPacket(sync);
}

}  // namespace hx
