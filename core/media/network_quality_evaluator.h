#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/media/network_quality_snapshot.h"

namespace hx {

// Turns round-trip probes into a steady bars level: the last 20 probes give a
// level, and the level shown follows a worse one after two evaluations in a
// row and a better one after three, so a single odd probe does not make the
// bars flicker.
struct NetworkQualityEvaluator {
  static constexpr std::size_t windowSize = 20;

  std::vector<std::optional<double>> samples;  // oldest first; nothing = failed probe
  std::optional<int> current;                  // the level shown
  std::optional<int> proposed;                 // the level the latest evaluations point to
  int consecutive = 0;                         // evaluations in a row that gave `proposed`

  // One probe: its round trip in milliseconds (nothing when it failed) and
  // whether the network is reachable at all.
  NetworkQualitySnapshot observe(std::optional<double> roundTripMS, bool reachable);

  // "Offline", "Poor", "Fair", "Good", "Best" for 0 to 4 bars.
  static std::string_view title(int bars);

  friend bool operator==(const NetworkQualityEvaluator&, const NetworkQualityEvaluator&) = default;
};

}  // namespace hx
