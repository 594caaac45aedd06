#pragma once

#include <optional>
#include <span>

namespace hx {

// Share of a captured frame that changed, from the regions the capture reports.
class DesktopDirtyRegion {
 public:
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };

  // More rectangles than this say nothing useful about the frame; treated as unknown.
  static constexpr std::size_t maximumRects = 512;

  // The covered area of `rects` clipped to `bounds` (overlaps counted once),
  // as a fraction of the bounds in [0, 1]. Absent when the list is absent, too
  // long, or holds a rectangle with a non-finite or negative dimension, and
  // when the bounds are empty or not finite.
  static std::optional<double> fraction(std::optional<std::span<const Rect>> rects,
                                        const Rect& bounds);

  DesktopDirtyRegion() = delete;
};

}  // namespace hx
