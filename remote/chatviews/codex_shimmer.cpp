#include "remote/chatviews/codex_shimmer.h"

#include <algorithm>
#include <cmath>

namespace hx::CodexShimmer {

double phase(double seconds, const CodexShimmerConfig& config) {
  const double period = std::max(config.speed, shortestPeriod);
  double within = std::fmod(seconds, period);
  if (within < 0) within += period;
  return within / period * 1.4 - 0.7;
}

double bandShift(double width, double height, double phase, const CodexShimmerConfig& config) {
  const double side = height / 2.5 + config.blur;
  return (phase > 0 ? side : -side) + width * phase;
}

}  // namespace hx::CodexShimmer
