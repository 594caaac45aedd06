#include "remote/chatviews/chat_history_scroll.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace hx {

ChatHistoryScroll::ChatHistoryScroll(EventLoop& loop, Fields fields)
    : loop_(loop), fields_(std::move(fields)) {}

ChatHistoryScroll::~ChatHistoryScroll() = default;

std::string ChatHistoryScroll::rowID(const Uuid& line) { return line.toString(); }

ChatHistoryScroll::Edges ChatHistoryScroll::measureEdges(const Geometry& geometry) {
  const double y = geometry.contentOffsetY + geometry.contentInsetTop;
  return {.top = static_cast<int>(std::trunc(std::clamp(y, -edgeLimit, edgeLimit))),
          .nearBottom = geometry.contentHeight - geometry.visibleMaxY <= nearBottomDistance};
}

// --- Appearing, and the client's changes ---------------------------------------------------

ChatHistoryScroll::Seen ChatHistoryScroll::seeNow() const {
  const std::vector<Uuid> ids = fields_.chat->lineIDs();
  return {.firstLine = ids.empty() ? std::nullopt : std::optional(ids.front()),
          .lastLine = fields_.chat->lastLine(),
          .roomEntry = fields_.chat->roomEntryToken()};
}

void ChatHistoryScroll::appear() {
  if (observation_) return;
  // Only changes after this point move the list, as with the lines the
  // registration itself brings in.
  seen_ = seeNow();
  observation_ = fields_.chat->observe([this] { clientChanged(); });
  fields_.chat->registerHistoryView(viewID_);
  scrollToBottom();
}

void ChatHistoryScroll::disappear() {
  if (!observation_) return;
  observation_.reset();
  wheelTimer_.cancel();
  dragging_ = false;
  fields_.chat->unregisterHistoryView(viewID_);
}

void ChatHistoryScroll::clientChanged() {
  const Seen now = seeNow();
  const Seen old = std::exchange(seen_, now);
  if (now.firstLine != old.firstLine) restoreHistoryAnchor(old.firstLine, now.firstLine);
  if (now.roomEntry != old.roomEntry) jumpToBottom();
  if (now.lastLine != old.lastLine) followTail();
}

void ChatHistoryScroll::restoreHistoryAnchor(const std::optional<Uuid>& old,
                                             const std::optional<Uuid>& now) {
  if (!nearTop_ || !old || old != fields_.chat->historyAnchorID() || now == old) return;
  const std::vector<Uuid> ids = fields_.chat->lineIDs();
  if (std::ranges::find(ids, *old) == ids.end()) return;
  if (onScroll) onScroll({.id = rowID(*old), .anchor = Anchor::top});
}

void ChatHistoryScroll::jumpToBottom() {
  followingTail_ = true;
  scrollToBottom();
}

void ChatHistoryScroll::followTail() {
  if (followingTail_) scrollToBottom();
}

void ChatHistoryScroll::scrollToBottom() {
  if (fields_.bottomAnchor && onScroll)
    onScroll({.id = *fields_.bottomAnchor, .anchor = Anchor::bottom});
}

// --- The person's scrolling ------------------------------------------------------------------

void ChatHistoryScroll::geometryChanged(const Geometry& geometry) {
  const Edges now = measureEdges(geometry);
  const std::optional<Edges> old = std::exchange(edges_, now);
  // The first measurement only sets where changes are measured from.
  if (old && *old != now) edgesChanged(*old, now);
}

void ChatHistoryScroll::edgesChanged(const Edges& old, const Edges& now) {
  nearTop_ = now.top < edgeLimit;
  if (userScrolling_) followingTail_ = now.nearBottom;
  if (userScrolling_ && now.top < old.top && now.top <= olderHistoryDistance && !requested_ &&
      fields_.chat->hasOlderHistory()) {
    requested_ = true;
    fields_.chat->loadOlderHistory();
  }
}

void ChatHistoryScroll::setInteracting(bool interacting) {
  if (interacting == userScrolling_) return;
  userScrolling_ = interacting;
  // Each new gesture may ask for older lines once.
  if (interacting) requested_ = false;
}

void ChatHistoryScroll::dragStarted() {
  dragging_ = true;
  setInteracting(true);
}

void ChatHistoryScroll::dragEnded() {
  dragging_ = false;
  // Qt does not decelerate: the gesture ends with the hold, unless the wheel
  // still turns.
  if (!wheelTimer_.pending()) setInteracting(false);
}

void ChatHistoryScroll::wheel() {
  setInteracting(true);
  wheelTimer_ = loop_.runAfter(wheelInteraction, [this] {
    if (!dragging_) setInteracting(false);
  });
}

}  // namespace hx
