#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/media/session_traffic.h"
#include "core/protocol/traffic_counter.h"

namespace hx {

// Folds successive readings of per-transport byte counters into session
// totals and rates. A counter that restarts (reads lower than before) adds its
// whole new value rather than a negative amount.
class SessionTrafficAccumulator {
 public:
  const SessionTraffic& value() const { return value_; }

  // `at` is on the caller's monotonic clock.
  void observe(const std::vector<TrafficCounter>& counters, MonotonicTime at);
  // The session went quiet: rates fall to zero, totals stay.
  void stop();

 private:
  SessionTraffic value_;
  std::map<std::string, TrafficCounter, std::less<>> previous_;
  std::optional<MonotonicTime> lastTime_;
};

}  // namespace hx
