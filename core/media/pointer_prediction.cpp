#include "core/media/pointer_prediction.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

// How long local input must have been quiet before the host's report wins:
// briefly when the report says it includes the latest move, otherwise long
// enough for a round trip to have brought that move back.
constexpr double kAcknowledgedHold = 0.08;
constexpr double kShortestHold = 0.2;
constexpr double kLongestHold = 1.0;

}  // namespace

void PointerPrediction::reset(NormalizedPoint p) {
  point = p;
  sequence = 0;
  localTime = -std::numeric_limits<double>::infinity();
}

void PointerPrediction::local(NormalizedPoint p, std::uint64_t newSequence, double time) {
  if (!p.isValid() || !std::isfinite(time)) return;
  point = p;
  sequence = newSequence;
  localTime = time;
}

NormalizedPoint PointerPrediction::remote(NormalizedPoint p,
                                          std::optional<std::uint64_t> acknowledged, double time,
                                          double roundTripMS) {
  if (!p.isValid()) return point;
  double hold = 0;
  if (acknowledged) {
    // A report from before the latest local move would pull the pointer back.
    if (*acknowledged < sequence) return point;
    hold = kAcknowledgedHold;
  } else {
    hold = std::clamp(roundTripMS / 500 + 0.1, kShortestHold, kLongestHold);
  }
  if (time - localTime >= hold) point = p;
  return point;
}

}  // namespace hx
