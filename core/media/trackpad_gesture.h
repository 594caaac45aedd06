#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/media/trackpad_action.h"
#include "core/media/trackpad_point.h"

namespace hx {

// Turns the touches of a touch screen into trackpad actions: one finger moves
// the pointer, a tap clicks, a tap then a touch-and-hold drags, a long press
// drags, two fingers scroll (with momentum after a quick lift), a two-finger tap
// is a secondary click, and three fingers do nothing. Times are seconds on the
// caller's monotonic clock; distances are touch points.
class TrackpadGesture {
 public:
  enum class Mode { pointer, drag, scroll, ignored };
  using TouchID = std::int64_t;
  using Touches = std::map<TouchID, TrackpadPoint>;

  // A tap ends within this long after the first finger landed...
  static constexpr double kTapDuration = 0.35;
  // ...and the gesture moved less than this far; a long press, too.
  static constexpr double kTapTravel = 7;
  // A touch this soon after a tap and this close to it starts a double-click drag.
  static constexpr double kDoubleTapInterval = 0.3;
  static constexpr double kDoubleTapDistance = 30;
  static constexpr double kLongPress = 0.4;
  // Two fingers scroll once they have moved this far.
  static constexpr double kScrollStart = 3;
  // A lift within this long of the last movement, at more than this speed,
  // hands the scroll over to momentum.
  static constexpr double kMomentumLiftWindow = 0.08;
  static constexpr double kMomentumSpeed = 80;

  // Settings.
  bool tapToClick = true;
  bool longPressToDrag = true;
  // Scroll amounts keep the sign of the finger movement; negated when off.
  bool naturalScrolling = true;

  std::vector<TrackpadAction> begin(const Touches& touches, double time);
  // Moves fingers that are down; identifiers that never began are ignored.
  std::vector<TrackpadAction> update(const Touches& touches, double time);
  std::vector<TrackpadAction> end(const std::set<TouchID>& lifted, double time);
  // A long press may start a drag; the viewer calls this at holdDeadline().
  std::vector<TrackpadAction> advance(double time);
  // Closes whatever is open and forgets the gesture.
  std::vector<TrackpadAction> cancel();

  bool active() const { return !contacts_.empty(); }
  // When a still finger turns into a drag, while that can still happen.
  std::optional<double> holdDeadline() const;
  Mode mode() const { return mode_; }

 private:
  bool mayBecomeLongPress() const;
  TrackpadAction releaseDrag() const;

  static constexpr double kNever = -std::numeric_limits<double>::infinity();

  Touches contacts_;
  Touches origins_;
  Mode mode_ = Mode::pointer;
  double startTime_ = 0;
  double lastTime_ = 0;
  std::size_t maximumTouches_ = 0;
  double travelled_ = 0;
  bool scrollStarted_ = false;
  TrackpadPoint scrollVelocity_;
  std::int64_t dragClicks_ = 1;
  bool pendingSecondaryTap_ = false;
  double lastTapTime_ = kNever;
  TrackpadPoint lastTapPoint_;
};

}  // namespace hx
