#pragma once

#include <cstdint>
#include <optional>

#include "core/base/time.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// Chooses where the viewer draws the pointer: its own prediction while the user
// moves it, the host's report once local input has been quiet for a while.
class PointerPrediction {
 public:
  void reset(NormalizedPoint point);
  // The viewer moved its own pointer to `p` with the input packet `sequence`.
  // Ignored for a point off the surface.
  void local(NormalizedPoint p, std::uint64_t sequence, MonotonicTime time);
  // The host reports its pointer at `p`, having applied input up to
  // `acknowledged` when it says so. Gives the point to show.
  NormalizedPoint remote(NormalizedPoint p, std::optional<std::uint64_t> acknowledged,
                         MonotonicTime time, double roundTripMS);

  NormalizedPoint point() const { return point_; }
  std::uint64_t sequence() const { return sequence_; }
  // Of the latest local move; nothing since the start or the last reset.
  const std::optional<MonotonicTime>& localTime() const { return localTime_; }

  friend bool operator==(const PointerPrediction&, const PointerPrediction&) = default;

 private:
  NormalizedPoint point_{0.5, 0.5};
  std::uint64_t sequence_ = 0;
  std::optional<MonotonicTime> localTime_;
};

}  // namespace hx
