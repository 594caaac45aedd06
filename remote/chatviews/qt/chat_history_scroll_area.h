#pragma once

#include <QScrollArea>
#include <functional>
#include <optional>

#include "remote/chatviews/chat_history_scroll.h"

namespace hx {

// The scroll view of a room's lines, for a ChatHistoryScroll: it reports its
// numbers and the person's gestures (holding the scroll bar or, with a
// scroller, the content; turning the wheel) and carries out the scrolls the
// controller answers with. The rows of the content widget are found by their
// object name (ChatHistoryScroll::rowID, or the bottom anchor's text).
class ChatHistoryScrollArea : public QScrollArea {
 public:
  struct Actions {
    std::function<void(const ChatHistoryScroll::Geometry&)> geometryChanged;
    std::function<void()> dragStarted;
    std::function<void()> dragEnded;
    std::function<void()> wheel;
    std::function<void()> appeared;
    std::function<void()> disappeared;

    // Every action run on `scroll` through `post`.
    static Actions on(std::function<void(std::function<void(ChatHistoryScroll&)>)> post);
  };

  explicit ChatHistoryScrollArea(Actions actions, QWidget* parent = nullptr);

  // Carried out once Qt has shown and laid out the rows just put in; a row
  // not there yet is scrolled to when it comes, unless the person scrolls
  // first. The newest target wins.
  void scrollTo(const ChatHistoryScroll::ScrollTarget& target);
  ChatHistoryScroll::Geometry geometryNow() const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void settleLayout();
  bool carryOut(const ChatHistoryScroll::ScrollTarget& target);
  void report();

  Actions actions_;
  std::optional<ChatHistoryScroll::ScrollTarget> pending_;
  bool queued_ = false;
  bool scrollerDragging_ = false;
};

}  // namespace hx
