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

void TrackpadMomentum::start(TrackpadPoint newVelocity, double startTime) {
  velocity = {std::clamp(newVelocity.x, -kTopSpeed, kTopSpeed),
              std::clamp(newVelocity.y, -kTopSpeed, kTopSpeed)};
  time = startTime;
}

std::optional<TrackpadPoint> TrackpadMomentum::step(double now) {
  if (!active() || !(now > time)) return std::nullopt;
  const double dt = std::min(now - time, kLongestStep);
  time = now;
  const double decay = std::exp(-kDecayRate * dt);
  // The distance a velocity decaying at this rate covers in dt.
  const TrackpadPoint amount = velocity * ((1 - decay) / kDecayRate);
  velocity = velocity * decay;
  return amount;
}

}  // namespace hx
