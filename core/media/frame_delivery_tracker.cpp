#include "core/media/frame_delivery_tracker.h"

#include <algorithm>
#include <cmath>

namespace hx {

void FrameDeliveryTracker::observe(std::uint32_t timestamp, double at) {
  if (!std::isfinite(at)) return;
  if (previousStamp_ == timestamp) return;  // the same frame rendered again
  if (previousTime_) {
    if (!(at > *previousTime_)) return;
    intervals_[next_] = (at - *previousTime_) * 1000.0;
    next_ = (next_ + 1) % kMaximumIntervals;
    intervalCount_ = std::min(intervalCount_ + 1, kMaximumIntervals);
  }
  previousStamp_ = timestamp;
  previousTime_ = at;
  ++count_;
}

FrameDeliverySnapshot FrameDeliveryTracker::snapshot() const {
  FrameDeliverySnapshot result{.uniqueFrames = count_};
  if (intervalCount_ == 0) return result;

  // Order does not matter for a percentile, so the ring is copied as it lies.
  std::array<double, kMaximumIntervals> sorted;
  const auto end = std::copy_n(intervals_.begin(), intervalCount_, sorted.begin());
  std::sort(sorted.begin(), end);
  const auto n = static_cast<double>(intervalCount_);
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * n));
  result.intervalP95MS = sorted[std::min(rank - 1, intervalCount_ - 1)];
  result.maximumGapMS = sorted[intervalCount_ - 1];
  return result;
}

}  // namespace hx
