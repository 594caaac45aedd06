#include "remote/chatviews/qt/chat_history_scroll_area.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QMetaObject>
#include <QScrollBar>
#include <QScroller>
#include <QShowEvent>
#include <QWheelEvent>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"

namespace hx {

ChatHistoryScrollArea::Actions ChatHistoryScrollArea::Actions::on(
    std::function<void(std::function<void(ChatHistoryScroll&)>)> post) {
  Actions a;
  a.geometryChanged = [post](const ChatHistoryScroll::Geometry& geometry) {
    post([geometry](ChatHistoryScroll& s) { s.geometryChanged(geometry); });
  };
  a.dragStarted = [post] { post([](ChatHistoryScroll& s) { s.dragStarted(); }); };
  a.dragEnded = [post] { post([](ChatHistoryScroll& s) { s.dragEnded(); }); };
  a.wheel = [post] { post([](ChatHistoryScroll& s) { s.wheel(); }); };
  a.appeared = [post] { post([](ChatHistoryScroll& s) { s.appear(); }); };
  a.disappeared = [post] { post([](ChatHistoryScroll& s) { s.disappear(); }); };
  return a;
}

ChatHistoryScrollArea::ChatHistoryScrollArea(Actions actions, QWidget* parent)
    : QScrollArea(parent), actions_(std::move(actions)) {
  setObjectName("historyScroll");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] { report(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (pending_ && carryOut(*pending_)) pending_.reset();
    report();
  });
  connect(bar, &QScrollBar::sliderPressed, this, [this] {
    pending_.reset();
    if (actions_.dragStarted) actions_.dragStarted();
  });
  connect(bar, &QScrollBar::sliderReleased, this, [this] {
    if (actions_.dragEnded) actions_.dragEnded();
  });
  // A kinetic scroller on the viewport (a touch screen's) drags the content;
  // its coasting afterwards is not the person's.
  connect(QScroller::scroller(viewport()), &QScroller::stateChanged, this,
          [this](QScroller::State state) {
            const bool dragging = state == QScroller::Dragging;
            if (dragging == scrollerDragging_) return;
            scrollerDragging_ = dragging;
            if (dragging) pending_.reset();
            const auto& action = dragging ? actions_.dragStarted : actions_.dragEnded;
            if (action) action();
          });
}

ChatHistoryScroll::Geometry ChatHistoryScrollArea::geometryNow() const {
  const double offset = verticalScrollBar()->value();
  return {.contentOffsetY = offset,
          .contentInsetTop = 0,
          .contentHeight = widget() ? double(widget()->height()) : 0,
          .visibleMaxY = offset + viewport()->height()};
}

void ChatHistoryScrollArea::scrollTo(const ChatHistoryScroll::ScrollTarget& target) {
  pending_ = target;
  if (queued_) return;
  queued_ = true;
  // Rows just put in are shown by calls Qt queued when they were added:
  // the scroll comes after them.
  QMetaObject::invokeMethod(
      this,
      [this] {
        queued_ = false;
        settleLayout();
        if (pending_ && carryOut(*pending_)) pending_.reset();
      },
      Qt::QueuedConnection);
}

void ChatHistoryScrollArea::settleLayout() {
  QWidget* content = widget();
  if (!content) return;
  if (content->layout()) content->layout()->activate();
  // Rows just put in have their places and the scroll bar its range only
  // once the posted layout requests ran.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

bool ChatHistoryScrollArea::carryOut(const ChatHistoryScroll::ScrollTarget& target) {
  QWidget* content = widget();
  if (!content) return false;
  const QWidget* row = content->findChild<QWidget*>(toQString(target.id));
  if (!row) return false;
  const int top = row->mapTo(content, QPoint(0, 0)).y();
  const int value = target.anchor == ChatHistoryScroll::Anchor::top
                        ? top
                        : top + row->height() - viewport()->height();
  verticalScrollBar()->setValue(value);
  return true;
}

void ChatHistoryScrollArea::report() {
  if (actions_.geometryChanged) actions_.geometryChanged(geometryNow());
}

bool ChatHistoryScrollArea::event(QEvent* event) {
  const bool handled = QScrollArea::event(event);
  if (event->type() == QEvent::LayoutRequest && pending_ && carryOut(*pending_)) pending_.reset();
  return handled;
}

bool ChatHistoryScrollArea::eventFilter(QObject* watched, QEvent* event) {
  const bool handled = QScrollArea::eventFilter(watched, event);
  if (watched == widget() && event->type() == QEvent::Resize) report();
  return handled;
}

void ChatHistoryScrollArea::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  if (!event->spontaneous() && actions_.appeared) actions_.appeared();
}

void ChatHistoryScrollArea::hideEvent(QHideEvent* event) {
  QScrollArea::hideEvent(event);
  if (!event->spontaneous() && actions_.disappeared) actions_.disappeared();
}

void ChatHistoryScrollArea::wheelEvent(QWheelEvent* event) {
  pending_.reset();
  if (actions_.wheel) actions_.wheel();
  QScrollArea::wheelEvent(event);
}

void ChatHistoryScrollArea::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  report();
}

}  // namespace hx
