// The selected room's window: the newest lines the conversation shows, the
// scroll position and the draft kept with the room, entering the room again,
// emptying it here, and older history paged in from the store or asked of
// the computer.

#include "remote/chat/chat_history_window.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/runtime/log.h"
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

ChatHistoryWindow::ChatHistoryWindow(EventLoop& loop, ChatRoomRegistry& rooms, Shown shown,
                                     Link link)
    : loop_(loop), rooms_(rooms), shown_(shown), link_(std::move(link)) {}

void ChatHistoryWindow::show(const CachedChatRoom& room) {
  link_.leaving(room);
  anchor_.reset();
  visible_ = kVisibleLimit;
  const auto limit = static_cast<std::size_t>(kVisibleLimit);
  if (!rooms_.hostID() || room.lines.size() <= limit) return publish(room);
  // Lines leave memory only once the store holds them: a pending debounced
  // save of the room is written first, and a room the store lags behind
  // stays whole.
  if (rooms_.savePending(room.id)) rooms_.flush();
  if (rooms_.writeFailed(room.id)) return publish(room);
  CachedChatRoom trimmed = room;
  trimmed.lines.erase(trimmed.lines.begin(),
                      trimmed.lines.end() - static_cast<std::ptrdiff_t>(limit));
  trimmed.hasOlderLocalLines = true;
  rooms_.holdTrimmed(trimmed);
  publish(trimmed);
}

void ChatHistoryWindow::publish(const CachedChatRoom& room) {
  const std::size_t count = std::min(room.lines.size(), static_cast<std::size_t>(visible_));
  const std::span<const ChatLine> window(room.lines.data() + (room.lines.size() - count), count);
  const bool older =
      count < room.lines.size() || room.hasOlderLocalLines || room.historyCursor.has_value();
  update(window);
  if (older != shown_.hasOlderHistory.get()) shown_.hasOlderHistory.set(older);
}

void ChatHistoryWindow::update(std::span<const ChatLine> window) {
  const std::vector<ChatLine>& shown = shown_.lines.get();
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
    shown_.lines.set(std::vector<ChatLine>(window.begin(), window.end()));
    return;
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < kept; ++i) {
    if (window[i] != shown[dropped + i]) changed.push_back(i);
  }
  if (dropped == 0 && changed.empty() && kept == window.size()) return;
  shown_.lines.modify([&](std::vector<ChatLine>& held) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(dropped));
    for (const std::size_t i : changed) takeLine(held[i], window[i]);
    held.insert(held.end(), window.begin() + static_cast<std::ptrdiff_t>(kept), window.end());
  });
}

// --- What is kept with the room -------------------------------------------------------------

void ChatHistoryWindow::saveDraft(const std::string& text, bool saveNow) {
  if (text == shown_.draft.get()) return;
  shown_.draft.set(text);
  if (!link_.selected()) return;
  CachedChatRoom& target = link_.selectedRoom();
  target.draft = text;
  rooms_.upsertSummary(target, true);
  if (!saveNow) return rooms_.schedulePersist(target.id);
  rooms_.persistNow(target, target, false);
  rooms_.saveIndex();
}

void ChatHistoryWindow::setScrollID(const std::optional<std::string>& id) {
  if (id == shown_.scrollID.get()) return;
  shown_.scrollID.set(id);
  if (!link_.selected()) return;
  CachedChatRoom& target = link_.selectedRoom();
  target.scrollID = id;
  rooms_.schedulePersist(target.id);
}

void ChatHistoryWindow::clearCurrentChat() {
  const std::optional<Uuid> selected = link_.selected();
  if (!selected) return;
  auto target = rooms_.room(*selected);
  if (!target) return;
  if (!rooms_.eraseStoredLines(target->id)) {
    shown_.toast.set(kCouldNotClearChats);
    return;
  }
  link_.cleared(*target);
  target->lines.clear();
  target->scrollID.reset();
  target->lastSyncedTurnID.reset();
  target->lastSyncedTimestampMs.reset();
  target->remoteUpdatedAtMs.reset();
  target->historyCursor.reset();
  target->historyBoundaryID.reset();
  target->latestPageID.reset();
  target->hasOlderLocalLines = false;
  target->updatedAt = loop_.wallNow();
  rooms_.mutate(*target, false, false);
  show(*target);
  shown_.scrollID.set(std::nullopt);
}

void ChatHistoryWindow::reenterSelectedRoom() {
  if (const std::optional<Uuid> selected = link_.selected()) {
    if (const auto room = rooms_.room(*selected)) show(*room);
  }
  shown_.roomEntryToken.set(shown_.roomEntryToken.get() + 1);
}

// --- Older history ------------------------------------------------------------------------

void ChatHistoryWindow::registerHistoryView(const Uuid& view) {
  const std::optional<Uuid> selected = link_.selected();
  if (!views_.insert(view).second || !selected) return;
  const auto room = rooms_.room(*selected);
  if (!room) return;
  show(*room);
  link_.refresh(room->id);
}

void ChatHistoryWindow::unregisterHistoryView(const Uuid& view) { views_.erase(view); }

void ChatHistoryWindow::loadOlderHistory() {
  const std::optional<Uuid> selected = link_.selected();
  if (!selected || !shown_.hasOlderHistory.get()) return;
  auto room = rooms_.room(*selected);
  if (!room) return;
  const std::vector<ChatLine>& lines = shown_.lines.get();
  anchor_ = lines.empty() ? std::nullopt : std::optional(lines.front().id);
  const std::size_t target = lines.size() + ChatHistoryStore::pageSize;

  if (room->hasOlderLocalLines && !room->lines.empty() && rooms_.hostID()) {
    ChatHistoryStore::LinePage page;
    try {
      page = rooms_.store().loadLines(room->id, *rooms_.hostID(), room->lines.front().id);
    } catch (const std::exception& e) {
      windowLog.warning("older lines of room " + room->id.toString() + " unreadable: " + e.what());
      shown_.toast.set(kCouldNotLoadChats);
      return;
    }
    std::set<Uuid> held;
    for (const ChatLine& line : room->lines) held.insert(line.id);
    std::erase_if(page.lines, [&](const ChatLine& line) { return held.contains(line.id); });
    if (!page.lines.empty()) {
      page.lines.insert(page.lines.end(), room->lines.begin(), room->lines.end());
      room->lines = std::move(page.lines);
      ChatRoomOrder::sortLinesByDate(room->lines);
    }
    room->hasOlderLocalLines = page.hasMore;
    rooms_.hold(*room);
  }

  const bool ready = link_.ready();
  if (ready && room->historyCursor && room->project && room->thread) {
    const auto boundary =
        room->historyBoundaryID
            ? std::ranges::find(room->lines, *room->historyBoundaryID, &ChatLine::id)
            : room->lines.end();
    const bool fewerThanTarget = room->lines.size() < target;
    const bool fewAfterBoundary = boundary != room->lines.end() &&
                                  static_cast<std::size_t>(room->lines.end() - boundary) < target;
    if (fewerThanTarget || fewAfterBoundary) return link_.requestOlder(*room);
  }
  if (!ready && room->lines.size() == lines.size() && room->historyCursor) {
    shown_.toast.set(kConnectToLoadOlder);
  }
  visible_ = static_cast<int>(std::min(room->lines.size(), target));
  publish(*room);
}

}  // namespace hx
