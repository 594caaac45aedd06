#include "core/media/trackpad_momentum.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

constexpr double topSpeed = 2400;
constexpr double decayRate = 7.5;  // per second
// A late tick covers no more than this much time, so a stall does not jump.
constexpr double longestStep = 0.05;

}  // namespace

void TrackpadMomentum::start(TrackpadPoint velocity, MonotonicTime time) {
  velocity_ = {std::clamp(velocity.x, -topSpeed, topSpeed),
               std::clamp(velocity.y, -topSpeed, topSpeed)};
  time_ = time;
}

std::optional<TrackpadPoint> TrackpadMomentum::step(MonotonicTime now) {
  if (!active() || now <= time_) return std::nullopt;
  const double dt = std::min(toSeconds(now - time_), longestStep);
  time_ = now;
  const double decay = std::exp(-decayRate * dt);
  // The distance a velocity decaying at this rate covers in dt.
  const TrackpadPoint amount = velocity_ * ((1 - decay) / decayRate);
  velocity_ = velocity_ * decay;
  return amount;
}

}  // namespace hx
