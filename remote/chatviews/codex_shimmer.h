#pragma once

#include "remote/gitviews/view_look.h"

namespace hx {

enum class ShimmerBlendMode { normal, plusLighter, screen };

// How a shimmer looks: the content is painted in `tint`, and a band of
// `highlight` sweeps across it once every `speed` seconds.
struct CodexShimmerConfig {
  ViewColor tint;
  ViewColor highlight;
  // The band's blur radius in points, also added to its side shift.
  double blur = 4.5;
  double highlightOpacity = 0.95;
  // Seconds per sweep: larger is slower.
  double speed = 1.65;
  ShimmerBlendMode blendMode = ShimmerBlendMode::normal;

  friend bool operator==(const CodexShimmerConfig&, const CodexShimmerConfig&) = default;
};

namespace CodexShimmer {

// Sweeps shorter than this would flicker.
inline constexpr double shortestPeriod = 0.3;
// The band's tilt, −70°.
inline constexpr double bandAngleDegrees = -70;
inline constexpr double framesPerSecond = 30;

// Where a sweep is at `seconds` since one epoch shared by every shimmer, so
// all of them move in step: from −0.7 up to, not including, 0.7.
double phase(double seconds, const CodexShimmerConfig& config);

// How far the tilted band is moved sideways at `phase` over content of
// `width` × `height`: by height ÷ 2.5 + blur to the right past the middle of
// the sweep, to the left before it (phase 0 included), then by width × phase.
double bandShift(double width, double height, double phase, const CodexShimmerConfig& config);

}  // namespace CodexShimmer

}  // namespace hx
