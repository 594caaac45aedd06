#pragma once

#include <optional>

#include "core/base/time.h"
#include "core/media/trackpad_point.h"

namespace hx {

// The scroll that goes on after the fingers lift, slowing exponentially.
class TrackpadMomentum {
 public:
  // Below this speed the scroll is over.
  static constexpr double stopSpeed = 8;

  bool active() const { return velocity_.length() >= stopSpeed; }

  // Each component clamped to 2400 points per second either way.
  void start(TrackpadPoint velocity, MonotonicTime time);
  void stop() { velocity_ = TrackpadPoint::zero(); }
  // The scroll amount since the last step, or nothing once the momentum is over
  // or when no time has passed.
  std::optional<TrackpadPoint> step(MonotonicTime time);

  // Points per second.
  TrackpadPoint velocity() const { return velocity_; }
  // Of the last step.
  MonotonicTime time() const { return time_; }

  friend bool operator==(const TrackpadMomentum&, const TrackpadMomentum&) = default;

 private:
  TrackpadPoint velocity_;
  MonotonicTime time_;
};

}  // namespace hx
