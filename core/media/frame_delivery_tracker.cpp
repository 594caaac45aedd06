#include "core/media/frame_delivery_tracker.h"

#include <algorithm>
#include <cmath>

#include "core/media/nearest_rank.h"

namespace hx {

void FrameDeliveryTracker::observe(std::uint32_t timestamp, MonotonicTime at) {
  if (previousStamp_ == timestamp) return;  // the same frame rendered again
  if (previousTime_) {
    if (!(at > *previousTime_)) return;
    intervals_[next_] = toMilliseconds(at - *previousTime_);
    next_ = (next_ + 1) % maximumIntervals;
    intervalCount_ = std::min(intervalCount_ + 1, maximumIntervals);
  }
  previousStamp_ = timestamp;
  previousTime_ = at;
  ++count_;
}

FrameDeliverySnapshot FrameDeliveryTracker::snapshot() const {
  FrameDeliverySnapshot result{.uniqueFrames = count_};
  if (intervalCount_ == 0) return result;

  // Order does not matter for a percentile, so the ring is copied as it lies.
  std::array<double, maximumIntervals> sorted;
  const auto end = std::copy_n(intervals_.begin(), intervalCount_, sorted.begin());
  std::sort(sorted.begin(), end);
  result.intervalP95MS = sorted[nearestRankIndex(0.95, intervalCount_)];
  result.maximumGapMS = sorted[intervalCount_ - 1];
  return result;
}

}  // namespace hx
