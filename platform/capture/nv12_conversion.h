#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture/captured_image.h"

namespace hx::capture {

// An even-aligned rectangle of a picture, in its pixels.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Where a picture of `sourceWidth` x `sourceHeight` goes in a target of
// `targetWidth` x `targetHeight`: the whole target, or with
// `preserveAspectRatio` the largest centred rectangle of the source's shape
// (even position and size, at least 2 x 2).
Placement fitInto(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                  bool preserveAspectRatio);

// Scales a 32-bit BGRX picture (X11's ZPixmap at depth 24, libyuv's "ARGB")
// into `area` of `out` and converts it to NV12; the rest of `out` turns
// black. `scratch` keeps the scaled picture between the two steps, so
// repeated calls allocate nothing.
void convertToNv12(const std::uint8_t* bgrx, int stride, int width, int height, CapturedImage& out,
                   const Placement& area, std::vector<std::uint8_t>& scratch);

}  // namespace hx::capture
