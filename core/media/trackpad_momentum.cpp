#include "core/media/trackpad_momentum.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

constexpr double kTopSpeed = 2400;
constexpr double kDecayRate = 7.5;  // per second
// A late tick covers no more than this much time, so a stall does not jump.
constexpr double kLongestStep = 0.05;

}  // namespace

void TrackpadMomentum::start(TrackpadPoint velocity, MonotonicTime time) {
  velocity_ = {std::clamp(velocity.x, -kTopSpeed, kTopSpeed),
               std::clamp(velocity.y, -kTopSpeed, kTopSpeed)};
  time_ = time;
}

std::optional<TrackpadPoint> TrackpadMomentum::step(MonotonicTime now) {
  if (!active() || now <= time_) return std::nullopt;
  const double dt = std::min(toSeconds(now - time_), kLongestStep);
  time_ = now;
  const double decay = std::exp(-kDecayRate * dt);
  // The distance a velocity decaying at this rate covers in dt.
  const TrackpadPoint amount = velocity_ * ((1 - decay) / kDecayRate);
  velocity_ = velocity_ * decay;
  return amount;
}

}  // namespace hx
