#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace hx {

// Index of the nearest-rank p-th percentile in `n` ascending samples (n > 0):
// ceil(p * n) - 1, kept inside the list.
inline std::size_t nearestRankIndex(double p, std::size_t n) {
  const double rank = std::ceil(p * static_cast<double>(n));
  if (!(rank >= 1.0)) return 0;
  return std::min(static_cast<std::size_t>(rank) - 1, n - 1);
}

}  // namespace hx
