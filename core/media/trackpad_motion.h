#pragma once

#include "core/media/trackpad_point.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// Pointer acceleration: a slow finger moves the pointer finely, a fast one far.
// The gain follows a smoothed finger speed along an S-curve.
class TrackpadMotion {
 public:
  // The pointer after a finger movement of `delta` points over `elapsed`
  // seconds, on a target `aspect` (width over height) times as wide as high,
  // scaled by the user's `sensitivity`. The point comes back unchanged when it
  // is off the surface or any input is not finite.
  NormalizedPoint move(NormalizedPoint from, TrackpadPoint delta, double elapsed, double aspect,
                       double sensitivity);

  void reset() { speed_ = 0; }

 private:
  double speed_ = 0;  // points per second
};

}  // namespace hx
