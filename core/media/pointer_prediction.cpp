#include "core/media/pointer_prediction.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

// How long local input must have been quiet before the host's report wins:
// briefly when the report says it includes the latest move, otherwise long
// enough for a round trip to have brought that move back.
constexpr double acknowledgedHold = 0.08;
constexpr double shortestHold = 0.2;
constexpr double longestHold = 1.0;

}  // namespace

void PointerPrediction::reset(NormalizedPoint p) {
  point_ = p;
  sequence_ = 0;
  localTime_.reset();
}

void PointerPrediction::local(NormalizedPoint p, std::uint64_t sequence, MonotonicTime time) {
  if (!p.isValid()) return;
  point_ = p;
  sequence_ = sequence;
  localTime_ = time;
}

NormalizedPoint PointerPrediction::remote(NormalizedPoint p,
                                          std::optional<std::uint64_t> acknowledged,
                                          MonotonicTime time, double roundTripMS) {
  if (!p.isValid()) return point_;
  double hold = 0;
  if (acknowledged) {
    // A report from before the latest local move would pull the pointer back.
    if (*acknowledged < sequence_) return point_;
    hold = acknowledgedHold;
  } else {
    hold = std::clamp(roundTripMS / 500 + 0.1, shortestHold, longestHold);
  }
  if (!localTime_ || toSeconds(time - *localTime_) >= hold) point_ = p;
  return point_;
}

}  // namespace hx
