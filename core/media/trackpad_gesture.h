#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/base/time.h"
#include "core/media/trackpad_action.h"
#include "core/media/trackpad_point.h"

namespace hx {

// Turns the touches of a touch screen into trackpad actions: one finger moves
// the pointer, a tap clicks, a tap then a touch-and-hold drags, a long press
// drags, two fingers scroll (with momentum after a quick lift), a two-finger tap
// is a secondary click, and three fingers do nothing. Times are on the
// caller's monotonic clock; distances are touch points.
class TrackpadGesture {
 public:
  enum class Mode { pointer, drag, scroll, ignored };
  using TouchID = std::int64_t;
  using Touches = std::map<TouchID, TrackpadPoint>;

  // A tap ends within this long after the first finger landed...
  static constexpr std::chrono::milliseconds tapDuration{350};
  // ...and the gesture moved less than this far; a long press, too.
  static constexpr double tapTravel = 7;
  // A touch this soon after a tap and this close to it starts a double-click drag.
  static constexpr std::chrono::milliseconds doubleTapInterval{300};
  static constexpr double doubleTapDistance = 30;
  static constexpr std::chrono::milliseconds longPress{400};
  // Two fingers scroll once they have moved this far.
  static constexpr double scrollStart = 3;
  // A lift within this long of the last movement, at more than this speed,
  // hands the scroll over to momentum.
  static constexpr std::chrono::milliseconds momentumLiftWindow{80};
  static constexpr double momentumSpeed = 80;

  // Settings.
  bool tapToClick = true;
  bool longPressToDrag = true;
  // Scroll amounts keep the sign of the finger movement; negated when off.
  bool naturalScrolling = true;

  std::vector<TrackpadAction> begin(const Touches& touches, MonotonicTime time);
  // Moves fingers that are down; identifiers that never began are ignored.
  std::vector<TrackpadAction> update(const Touches& touches, MonotonicTime time);
  std::vector<TrackpadAction> end(const std::set<TouchID>& lifted, MonotonicTime time);
  // A long press may start a drag; the viewer calls this at holdDeadline().
  std::vector<TrackpadAction> advance(MonotonicTime time);
  // Closes whatever is open and forgets the gesture.
  std::vector<TrackpadAction> cancel();

  bool active() const { return !contacts_.empty(); }
  // When a still finger turns into a drag, while that can still happen.
  std::optional<MonotonicTime> holdDeadline() const;
  Mode mode() const { return mode_; }

 private:
  bool mayBecomeLongPress() const;
  TrackpadAction releaseDrag() const;

  Touches contacts_;
  Touches origins_;
  Mode mode_ = Mode::pointer;
  MonotonicTime startTime_;
  MonotonicTime lastTime_;
  std::size_t maximumTouches_ = 0;
  double travelled_ = 0;
  bool scrollStarted_ = false;
  TrackpadPoint scrollVelocity_;
  std::int64_t dragClicks_ = 1;
  bool pendingSecondaryTap_ = false;
  std::optional<MonotonicTime> lastTapTime_;
  TrackpadPoint lastTapPoint_;
};

}  // namespace hx
