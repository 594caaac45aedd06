#include "platform/display/window_placement.h"

#include <algorithm>

namespace hx::display {
namespace {

// The offset along one side: `margin` in from the chosen end, less where the
// window would cross the other end.
std::int32_t along(std::int32_t start, std::uint32_t room, std::uint32_t size, std::uint32_t margin,
                   bool fromEnd) {
  const std::uint32_t slack = room - size;
  const std::uint32_t inset = std::min(margin, slack);
  return start + static_cast<std::int32_t>(fromEnd ? slack - inset : inset);
}

}  // namespace

DisplayRect firstWindowPlace(const DisplayRect& available, std::uint32_t width,
                             std::uint32_t height, WindowCorner corner, std::uint32_t margin) {
  const bool fromEnd = corner == WindowCorner::bottomRight;
  DisplayRect place;
  place.width = std::min(width, available.width);
  place.height = std::min(height, available.height);
  place.x = along(available.x, available.width, place.width, margin, fromEnd);
  place.y = along(available.y, available.height, place.height, margin, fromEnd);
  return place;
}

}  // namespace hx::display
