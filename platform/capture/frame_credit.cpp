#include "platform/capture/frame_credit.h"

#include <algorithm>

namespace hx::capture {
namespace {

// Credit short of a whole picture by less than this counts as whole: the
// clock's rounding must not cost a frame interval.
constexpr double kRounding = 1e-6;

}  // namespace

FrameCredit::FrameCredit(int fps, MonotonicTime start)
    : fps_(std::max(fps, 1)), updatedAt_(start) {}

void FrameCredit::refill(MonotonicTime now) {
  if (now > updatedAt_) credit_ = std::min(kReserve, credit_ + toSeconds(now - updatedAt_) * fps_);
  updatedAt_ = std::max(updatedAt_, now);
}

bool FrameCredit::take(MonotonicTime now) {
  refill(now);
  if (credit_ < 1 - kRounding) return false;
  credit_ = std::max(0.0, credit_ - 1);
  return true;
}

MonotonicTime FrameCredit::availableAt(MonotonicTime now) {
  refill(now);
  if (credit_ >= 1 - kRounding) return now;
  return updatedAt_ + std::chrono::ceil<nanoseconds>(Seconds((1 - credit_) / fps_));
}

}  // namespace hx::capture
