#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx {

// How the list of a room's lines scrolls: it follows the tail while the
// person is at the bottom, asks the client for older lines when they scroll
// up to the top, keeps the line they read in place when older lines are put
// in front, jumps to the bottom when a room is entered, and tells the client
// while it is on screen. It is fed the scroll view's numbers and the
// person's gestures and answers with where to scroll, which the widget
// carries out; it reads the client from appear() to disappear().
class ChatHistoryScroll {
 public:
  // Measured distances are held within this many points of the top.
  static constexpr double edgeLimit = 64;
  static constexpr double nearBottomDistance = 44;
  // Scrolling up to this distance from the top asks for older lines.
  static constexpr int olderHistoryDistance = 35;
  // X11 tells no scroll phases: a wheel turn counts as the person scrolling
  // until this long after its last step.
  static constexpr Seconds wheelInteraction{0.15};

  // The scroll view's numbers, in points.
  struct Geometry {
    double contentOffsetY = 0;
    double contentInsetTop = 0;
    double contentHeight = 0;
    // The bottom of the visible rectangle, in content coordinates.
    double visibleMaxY = 0;
  };
  struct Edges {
    // The visible area's distance from the content's top, within ±64.
    int top = 0;
    bool nearBottom = false;
    friend bool operator==(const Edges&, const Edges&) = default;
  };
  enum class Anchor { top, bottom };
  // Scroll, without animation, so the view identified by `id` lines up with
  // the visible area's top or bottom.
  struct ScrollTarget {
    std::string id;
    Anchor anchor = Anchor::bottom;
    friend bool operator==(const ScrollTarget&, const ScrollTarget&) = default;
  };
  struct Fields {
    std::shared_ptr<ChatViewClient> chat;
    // The identifier of the view after the last line; none: nothing ever
    // scrolls to the bottom.
    std::optional<std::string> bottomAnchor;
  };

  ChatHistoryScroll(EventLoop& loop, Fields fields);
  ~ChatHistoryScroll();
  ChatHistoryScroll(const ChatHistoryScroll&) = delete;
  ChatHistoryScroll& operator=(const ChatHistoryScroll&) = delete;

  // The identifier a line's row carries in the list.
  static std::string rowID(const Uuid& line);
  static Edges measureEdges(const Geometry& geometry);

  // Where to scroll; set right after construction.
  std::function<void(const ScrollTarget&)> onScroll;

  // The list came on screen or went away.
  void appear();
  void disappear();
  // The scroll view moved, resized or its content changed.
  void geometryChanged(const Geometry& geometry);
  // The person holds the scroll bar or the content, or lets go.
  void dragStarted();
  void dragEnded();
  // A wheel or touchpad step.
  void wheel();

  const Uuid& viewID() const { return viewID_; }
  bool userScrolling() const { return userScrolling_; }
  bool requested() const { return requested_; }
  bool nearTop() const { return nearTop_; }
  bool followingTail() const { return followingTail_; }

 private:
  // What the client showed when last looked at.
  struct Seen {
    std::optional<Uuid> firstLine;
    std::optional<ChatLine> lastLine;
    std::uint64_t roomEntry = 0;
  };
  Seen seeNow() const;
  void clientChanged();
  void setInteracting(bool interacting);
  void edgesChanged(const Edges& old, const Edges& now);
  void restoreHistoryAnchor(const std::optional<Uuid>& old, const std::optional<Uuid>& now);
  void jumpToBottom();
  void followTail();
  void scrollToBottom();

  EventLoop& loop_;
  Fields fields_;
  Uuid viewID_ = Uuid::random();
  bool userScrolling_ = false;
  bool requested_ = false;
  bool nearTop_ = false;
  bool followingTail_ = true;
  bool dragging_ = false;
  Timer wheelTimer_;
  std::optional<Edges> edges_;
  Seen seen_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
