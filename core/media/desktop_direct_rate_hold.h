#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace hx {

// The minimum bitrate in force on a direct path (the floor, bit/s): it starts
// at the lowest floor, climbs toward the design value while the network stays
// clean, and backs off while loss or the send queue show stress. Readings are
// seconds of the caller's one monotonic clock.
struct DesktopDirectRateHold {
  static constexpr std::int64_t kLowestFloor = 300000;

  std::int64_t design = kLowestFloor;
  std::int64_t floor = kLowestFloor;
  std::optional<std::int64_t> previousLost;
  std::optional<std::int64_t> previousSent;
  std::optional<double> stressedSince;  // restarted at every step down
  std::optional<double> clearSince;
  double lastStep = -std::numeric_limits<double>::infinity();

  explicit DesktopDirectRateHold(std::int64_t design);

  // One statistics sample of the outbound video (cumulative packet counters,
  // send-queue delay in ms, available outgoing bandwidth in Mbps). Returns the
  // new floor when this sample changed it.
  std::optional<std::int64_t> observe(std::optional<std::int64_t> packetsLost,
                                      std::optional<std::int64_t> packetsSent,
                                      std::optional<double> sendQueueMS,
                                      std::optional<double> availableMbps, double now);

  friend bool operator==(const DesktopDirectRateHold&, const DesktopDirectRateHold&) = default;
};

}  // namespace hx
