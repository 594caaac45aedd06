#include "core/media/desktop_direct_rate_hold.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

// A loss rate needs this many packets sent since the previous sample to mean anything.
constexpr std::int64_t packetsPerLossSample = 20;
constexpr double stressLoss = 0.08;
constexpr double stressQueueMS = 60.0;
constexpr double cleanLoss = 0.01;
constexpr double cleanQueueMS = 30.0;
// Queueing alone shows congestion sooner than loss does, so it acts sooner.
constexpr std::chrono::seconds queueStressSpell{2};
constexpr std::chrono::seconds lossStressSpell{3};
constexpr std::chrono::seconds stepDownSpacing{5};
constexpr std::chrono::seconds cleanSpell{8};
constexpr std::chrono::seconds stepUpSpacing{8};
constexpr std::int64_t smallStepUp = 500000;
constexpr std::int64_t halvingGap = 1000000;
// The floor may take at most 80 % of the available bandwidth (bit/s per Mbps).
constexpr double availableShare = 800000.0;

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
  if (sentSince < packetsPerLossSample || lostSince < 0) return std::nullopt;
  return static_cast<double>(lostSince) / static_cast<double>(sentSince);
}

// Three quarters, rounding down, without overflowing for any floor.
std::int64_t threeQuarters(std::int64_t value) { return value / 4 * 3 + value % 4 * 3 / 4; }

// Whether `limit` has not yet passed since `since`; never true before a first `since`.
bool before(const std::optional<MonotonicTime>& since, MonotonicTime now,
            std::chrono::seconds limit) {
  return since && now - *since < limit;
}

}  // namespace

DesktopDirectRateHold::DesktopDirectRateHold(std::int64_t design, std::int64_t floor)
    : design_(std::max(design, lowestFloor)), floor_(floor) {}

std::optional<std::int64_t> DesktopDirectRateHold::observe(std::optional<std::int64_t> packetsLost,
                                                           std::optional<std::int64_t> packetsSent,
                                                           std::optional<double> sendQueueMS,
                                                           std::optional<double> availableMbps,
                                                           MonotonicTime now) {
  const std::optional<double> loss =
      lossRate(packetsLost, packetsSent, previousLost_, previousSent_);
  previousLost_ = packetsLost;
  previousSent_ = packetsSent;

  const bool queueStress = sendQueueMS && *sendQueueMS >= stressQueueMS;
  const bool lossStress = loss && *loss >= stressLoss;

  if (!loss && !queueStress) {
    stressedSince_.reset();
    clearSince_.reset();
    return std::nullopt;
  }

  if (lossStress || queueStress) {
    clearSince_.reset();
    if (!stressedSince_) stressedSince_ = now;
    const auto spell = queueStress && !lossStress ? queueStressSpell : lossStressSpell;
    if (before(stressedSince_, now, spell)) return std::nullopt;
    if (before(lastStep_, now, stepDownSpacing)) return std::nullopt;
    if (floor_ <= lowestFloor) return std::nullopt;
    floor_ = std::max(lowestFloor, threeQuarters(floor_));
    lastStep_ = now;
    stressedSince_ = now;
    return floor_;
  }

  stressedSince_.reset();
  const bool clean = *loss <= cleanLoss && sendQueueMS && *sendQueueMS < cleanQueueMS;
  if (!clean) {
    clearSince_.reset();
    return std::nullopt;
  }
  if (!clearSince_) clearSince_ = now;
  if (floor_ >= design_) return std::nullopt;
  if (before(clearSince_, now, cleanSpell)) return std::nullopt;
  if (before(lastStep_, now, stepUpSpacing)) return std::nullopt;
  if (!availableMbps || !std::isfinite(*availableMbps) || *availableMbps <= 0) return std::nullopt;

  const double capBps = std::min(*availableMbps * availableShare, static_cast<double>(design_));
  // Converting the design back from a double could round past it (or past the
  // range of the integer); the design itself is the cap then.
  const std::int64_t cap =
      capBps >= static_cast<double>(design_) ? design_ : static_cast<std::int64_t>(capBps);
  const std::int64_t gap = design_ - floor_;
  const std::int64_t step = gap >= halvingGap ? gap / 2 : smallStepUp;
  const std::int64_t raised = step >= cap - floor_ ? cap : floor_ + step;
  if (raised <= floor_) return std::nullopt;
  floor_ = raised;
  lastStep_ = now;
  return floor_;
}

}  // namespace hx
