#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "core/protocol/normalized_point.h"

namespace hx {

// Chooses where the viewer draws the pointer: its own prediction while the user
// moves it, the host's report once local input has been quiet for a while.
struct PointerPrediction {
  NormalizedPoint point{0.5, 0.5};
  std::uint64_t sequence = 0;
  double localTime = -std::numeric_limits<double>::infinity();

  void reset(NormalizedPoint point);
  // The viewer moved its own pointer to `p` with the input packet `sequence`.
  // Ignored for a point off the surface or a time that is not finite.
  void local(NormalizedPoint p, std::uint64_t sequence, double time);
  // The host reports its pointer at `p`, having applied input up to
  // `acknowledged` when it says so. Gives the point to show.
  NormalizedPoint remote(NormalizedPoint p, std::optional<std::uint64_t> acknowledged, double time,
                         double roundTripMS);

  friend bool operator==(const PointerPrediction&, const PointerPrediction&) = default;
};

}  // namespace hx
