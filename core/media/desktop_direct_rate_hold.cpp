#include "core/media/desktop_direct_rate_hold.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

// A loss rate needs this many packets sent since the previous sample to mean anything.
constexpr std::int64_t kPacketsPerLossSample = 20;
constexpr double kStressLoss = 0.08;
constexpr double kStressQueueMS = 60.0;
constexpr double kCleanLoss = 0.01;
constexpr double kCleanQueueMS = 30.0;
// Queueing alone shows congestion sooner than loss does, so it acts sooner.
constexpr double kQueueStressSpell = 2.0;
constexpr double kLossStressSpell = 3.0;
constexpr double kStepDownSpacing = 5.0;
constexpr double kCleanSpell = 8.0;
constexpr double kStepUpSpacing = 8.0;
constexpr std::int64_t kSmallStepUp = 500000;
constexpr std::int64_t kHalvingGap = 1000000;
// The floor may take at most 80 % of the available bandwidth (bit/s per Mbps).
constexpr double kAvailableShare = 800000.0;

// Lost packets over packets sent since the previous sample; nothing when too
// few were sent or a counter went backwards (a reset stream).
std::optional<double> lossRate(std::optional<std::int64_t> lost, std::optional<std::int64_t> sent,
                               std::optional<std::int64_t> previousLost,
                               std::optional<std::int64_t> previousSent) {
  if (!lost || !sent || !previousLost || !previousSent) return std::nullopt;
  std::int64_t sentSince = 0;
  std::int64_t lostSince = 0;
  if (__builtin_sub_overflow(*sent, *previousSent, &sentSince) ||
      __builtin_sub_overflow(*lost, *previousLost, &lostSince)) {
    return std::nullopt;
  }
  if (sentSince < kPacketsPerLossSample || lostSince < 0) return std::nullopt;
  return static_cast<double>(lostSince) / static_cast<double>(sentSince);
}

// Three quarters, rounding down, without overflowing for any floor.
std::int64_t threeQuarters(std::int64_t value) { return value / 4 * 3 + value % 4 * 3 / 4; }

}  // namespace

DesktopDirectRateHold::DesktopDirectRateHold(std::int64_t design)
    : design(std::max(design, kLowestFloor)) {}

std::optional<std::int64_t> DesktopDirectRateHold::observe(std::optional<std::int64_t> packetsLost,
                                                           std::optional<std::int64_t> packetsSent,
                                                           std::optional<double> sendQueueMS,
                                                           std::optional<double> availableMbps,
                                                           double now) {
  const std::optional<double> loss =
      lossRate(packetsLost, packetsSent, previousLost, previousSent);
  previousLost = packetsLost;
  previousSent = packetsSent;

  const bool queueStress = sendQueueMS && *sendQueueMS >= kStressQueueMS;
  const bool lossStress = loss && *loss >= kStressLoss;

  if (!loss && !queueStress) {
    stressedSince.reset();
    clearSince.reset();
    return std::nullopt;
  }

  if (lossStress || queueStress) {
    clearSince.reset();
    if (!stressedSince) stressedSince = now;
    const double spell = queueStress && !lossStress ? kQueueStressSpell : kLossStressSpell;
    if (now - *stressedSince < spell) return std::nullopt;
    if (now - lastStep < kStepDownSpacing) return std::nullopt;
    if (floor <= kLowestFloor) return std::nullopt;
    floor = std::max(kLowestFloor, threeQuarters(floor));
    lastStep = now;
    stressedSince = now;
    return floor;
  }

  stressedSince.reset();
  const bool clean = *loss <= kCleanLoss && sendQueueMS && *sendQueueMS < kCleanQueueMS;
  if (!clean) {
    clearSince.reset();
    return std::nullopt;
  }
  if (!clearSince) clearSince = now;
  if (floor >= design) return std::nullopt;
  if (now - *clearSince < kCleanSpell) return std::nullopt;
  if (now - lastStep < kStepUpSpacing) return std::nullopt;
  if (!availableMbps || !std::isfinite(*availableMbps) || *availableMbps <= 0) return std::nullopt;

  const double capBps = std::min(*availableMbps * kAvailableShare, static_cast<double>(design));
  // Converting the design back from a double could round past it (or past the
  // range of the integer); the design itself is the cap then.
  const std::int64_t cap =
      capBps >= static_cast<double>(design) ? design : static_cast<std::int64_t>(capBps);
  const std::int64_t gap = design - floor;
  const std::int64_t step = gap >= kHalvingGap ? gap / 2 : kSmallStepUp;
  const std::int64_t raised = step >= cap - floor ? cap : floor + step;
  if (raised <= floor) return std::nullopt;
  floor = raised;
  lastStep = now;
  return floor;
}

}  // namespace hx
