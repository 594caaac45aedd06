#pragma once

#include <cmath>

namespace hx {

// A point or a vector in the viewer's touch coordinates (points).
struct TrackpadPoint {
  double x = 0;
  double y = 0;

  static constexpr TrackpadPoint zero() { return {}; }
  double length() const { return std::hypot(x, y); }

  friend constexpr TrackpadPoint operator+(TrackpadPoint a, TrackpadPoint b) {
    return {a.x + b.x, a.y + b.y};
  }
  friend constexpr TrackpadPoint operator-(TrackpadPoint a, TrackpadPoint b) {
    return {a.x - b.x, a.y - b.y};
  }
  friend constexpr TrackpadPoint operator*(TrackpadPoint a, double f) { return {a.x * f, a.y * f}; }
  friend constexpr TrackpadPoint operator/(TrackpadPoint a, double d) { return {a.x / d, a.y / d}; }
  friend constexpr bool operator==(const TrackpadPoint&, const TrackpadPoint&) = default;
};

}  // namespace hx
