#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/media/desktop_transport_mode.h"
#include "core/trust/relay_ice.h"

namespace hx {

// The viewer's wait between reconnection attempts: it doubles from 0.5 s with
// each failure up to 15 s, and only a healthy spell of 30 s forgives earlier
// failures, so a connection that keeps dropping soon after it comes up does not
// hammer the host. Readings are seconds of the caller's one monotonic clock.
class DesktopRecoveryPlan {
 public:
  static constexpr double kHealthySpell = 30.0;
  static constexpr double kFirstDelay = 0.5;
  static constexpr double kLongestDelay = 15.0;

  // The next attempt: the path to try and the wait before it, in seconds.
  struct Retry {
    DesktopTransportMode mode;
    double delay;

    friend bool operator==(const Retry&, const Retry&) = default;
  };

  // The connection is healthy at `now`, on `path` when known.
  void healthy(double now, std::optional<DesktopTransportMode> path);
  // An attempt failed. There is only the direct path, so the modes and servers
  // given do not change the answer.
  Retry failed(DesktopTransportMode requested, const std::vector<RelayICE>& available,
               std::optional<DesktopTransportMode> current);

  std::int64_t failures = 0;
  std::optional<double> healthySince;

 private:
  std::optional<DesktopTransportMode> lastSuccessfulPath_;
};

}  // namespace hx
