#include "core/media/connection_attempt_timing.h"

#include <cmath>

namespace hx::ConnectionAttemptTiming {

std::int64_t remaining(std::optional<MonotonicTime> started, MonotonicTime now, bool pairing) {
  const double budget = pairing ? pairingSeconds : ordinarySeconds;
  // A start after `now` must never stretch the budget beyond its maximum.
  const double elapsed = started && now > *started ? toSeconds(now - *started) : 0.0;
  const double left = std::trunc((budget - elapsed) * 1000.0);
  if (!(left > 0.0)) return 0;
  return static_cast<std::int64_t>(left);
}

}  // namespace hx::ConnectionAttemptTiming
