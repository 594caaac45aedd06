#include "core/media/trackpad_motion.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

constexpr double shortestMoveInterval = 1.0 / 240;
constexpr double longestMoveInterval = 0.1;
// Faster fingers than this are taken for glitches of the touch stream.
constexpr double topMoveSpeed = 2400;
constexpr double speedSmoothing = 0.035;  // time constant, seconds
// The gain rises from restGain below curveStart to topGain at
// curveStart + curveWidth points per second.
constexpr double curveStart = 70;
constexpr double curveWidth = 700;
constexpr double restGain = 0.85;
constexpr double topGain = 4.5;
// Touch points per full height of the target at gain 1.
constexpr double pointsPerHeight = 900;

}  // namespace

NormalizedPoint TrackpadMotion::move(NormalizedPoint from, TrackpadPoint delta, double elapsed,
                                     double aspect, double sensitivity) {
  if (!from.isValid() || !std::isfinite(delta.x) || !std::isfinite(delta.y) ||
      !std::isfinite(elapsed) || !std::isfinite(aspect) || !std::isfinite(sensitivity)) {
    return from;
  }
  const double interval = std::clamp(elapsed, shortestMoveInterval, longestMoveInterval);
  const double instant = std::min(delta.length() / interval, topMoveSpeed);
  speed_ += (1 - std::exp(-interval / speedSmoothing)) * (instant - speed_);

  const double t = std::clamp((speed_ - curveStart) / curveWidth, 0.0, 1.0);
  double gain = restGain + (topGain - restGain) * t * t * (3 - 2 * t);
  gain *= std::clamp(sensitivity, 0.4, 2.5);

  const double xDivisor = pointsPerHeight * std::clamp(aspect, 0.5, 3.0);
  return {std::clamp(from.x + gain * delta.x / xDivisor, 0.0, 1.0),
          std::clamp(from.y + gain * delta.y / pointsPerHeight, 0.0, 1.0)};
}

}  // namespace hx
