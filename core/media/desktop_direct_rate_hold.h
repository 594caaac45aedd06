#pragma once

#include <cstdint>
#include <optional>

#include "core/base/time.h"

namespace hx {

// The minimum bitrate in force on a direct path (the floor, bit/s): it starts
// at the lowest floor, climbs toward the design value while the network stays
// clean, and backs off while loss or the send queue show stress. `now` is on
// the caller's one monotonic clock.
class DesktopDirectRateHold {
 public:
  static constexpr std::int64_t lowestFloor = 300000;

  // A new hold starts at the lowest floor; a session that resumes gives the
  // floor it left. The design never goes below the lowest floor.
  explicit DesktopDirectRateHold(std::int64_t design, std::int64_t floor = lowestFloor);

  // One statistics sample of the outbound video (cumulative packet counters,
  // send-queue delay in ms, available outgoing bandwidth in Mbps). Returns the
  // new floor when this sample changed it.
  std::optional<std::int64_t> observe(std::optional<std::int64_t> packetsLost,
                                      std::optional<std::int64_t> packetsSent,
                                      std::optional<double> sendQueueMS,
                                      std::optional<double> availableMbps, MonotonicTime now);

  std::int64_t design() const { return design_; }
  std::int64_t floor() const { return floor_; }
  // When the floor last moved, either way; nothing before the first step.
  const std::optional<MonotonicTime>& lastStep() const { return lastStep_; }

  friend bool operator==(const DesktopDirectRateHold&, const DesktopDirectRateHold&) = default;

 private:
  std::int64_t design_;
  std::int64_t floor_;
  std::optional<std::int64_t> previousLost_;
  std::optional<std::int64_t> previousSent_;
  std::optional<MonotonicTime> stressedSince_;  // restarted at every step down
  std::optional<MonotonicTime> clearSince_;
  std::optional<MonotonicTime> lastStep_;
};

}  // namespace hx
