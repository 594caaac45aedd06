#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/relay_ice.h"

namespace hx {

// The viewer's wait between reconnection attempts: it doubles from 0.5 s with
// each failure up to 15 s, and only a healthy spell of 30 s forgives earlier
// failures, so a connection that keeps dropping soon after it comes up does not
// hammer the host. `now` is on the caller's one monotonic clock.
class DesktopRecoveryPlan {
 public:
  static constexpr std::chrono::seconds healthySpell{30};
  static constexpr std::chrono::milliseconds firstDelay{500};
  static constexpr std::chrono::seconds longestDelay{15};

  // The next attempt: the path to try and the wait before it.
  struct Retry {
    DesktopTransportMode mode;
    Seconds delay;

    friend bool operator==(const Retry&, const Retry&) = default;
  };

  // The connection is healthy at `now`, on `path` when known.
  void healthy(MonotonicTime now, std::optional<DesktopTransportMode> path);
  // An attempt failed. There is only the direct path, so the modes and servers
  // given do not change the answer.
  Retry failed(DesktopTransportMode requested, const std::vector<RelayICE>& available,
               std::optional<DesktopTransportMode> current);

  std::int64_t failures() const { return failures_; }
  const std::optional<MonotonicTime>& healthySince() const { return healthySince_; }

 private:
  std::int64_t failures_ = 0;
  std::optional<MonotonicTime> healthySince_;
  std::optional<DesktopTransportMode> lastSuccessfulPath_;
};

}  // namespace hx
