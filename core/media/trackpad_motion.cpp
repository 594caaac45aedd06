#include "core/media/trackpad_motion.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

constexpr double kShortestMoveInterval = 1.0 / 240;
constexpr double kLongestMoveInterval = 0.1;
// Faster fingers than this are taken for glitches of the touch stream.
constexpr double kTopMoveSpeed = 2400;
constexpr double kSpeedSmoothing = 0.035;  // time constant, seconds
// The gain rises from kRestGain below kCurveStart to kTopGain at
// kCurveStart + kCurveWidth points per second.
constexpr double kCurveStart = 70;
constexpr double kCurveWidth = 700;
constexpr double kRestGain = 0.85;
constexpr double kTopGain = 4.5;
// Touch points per full height of the target at gain 1.
constexpr double kPointsPerHeight = 900;

}  // namespace

NormalizedPoint TrackpadMotion::move(NormalizedPoint from, TrackpadPoint delta, double elapsed,
                                     double aspect, double sensitivity) {
  if (!from.isValid() || !std::isfinite(delta.x) || !std::isfinite(delta.y) ||
      !std::isfinite(elapsed) || !std::isfinite(aspect) || !std::isfinite(sensitivity)) {
    return from;
  }
  const double interval = std::clamp(elapsed, kShortestMoveInterval, kLongestMoveInterval);
  const double instant = std::min(delta.length() / interval, kTopMoveSpeed);
  speed_ += (1 - std::exp(-interval / kSpeedSmoothing)) * (instant - speed_);

  const double t = std::clamp((speed_ - kCurveStart) / kCurveWidth, 0.0, 1.0);
  double gain = kRestGain + (kTopGain - kRestGain) * t * t * (3 - 2 * t);
  gain *= std::clamp(sensitivity, 0.4, 2.5);

  const double xDivisor = kPointsPerHeight * std::clamp(aspect, 0.5, 3.0);
  return {std::clamp(from.x + gain * delta.x / xDivisor, 0.0, 1.0),
          std::clamp(from.y + gain * delta.y / kPointsPerHeight, 0.0, 1.0)};
}

}  // namespace hx
