#pragma once

#include <optional>

#include "core/media/trackpad_point.h"

namespace hx {

// The scroll that goes on after the fingers lift, slowing exponentially.
struct TrackpadMomentum {
  TrackpadPoint velocity;  // points per second
  double time = 0;         // of the last step

  // Below this speed the scroll is over.
  static constexpr double kStopSpeed = 8;

  bool active() const { return velocity.length() >= kStopSpeed; }

  // Each component clamped to 2400 points per second either way.
  void start(TrackpadPoint velocity, double time);
  void stop() { velocity = TrackpadPoint::zero(); }
  // The scroll amount since the last step, or nothing once the momentum is over
  // or when no time has passed.
  std::optional<TrackpadPoint> step(double time);

  friend bool operator==(const TrackpadMomentum&, const TrackpadMomentum&) = default;
};

}  // namespace hx
