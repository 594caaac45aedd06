#pragma once

#include <cstdint>

#include "platform/display/display_geometry.h"

namespace hx::display {

// Which corner of the screen a program's first window opens in. Halvix Host
// and Halvix Remote, often started together (scripts/run.sh starts both),
// take opposite corners so that neither opens over the other.
enum class WindowCorner { topLeft, bottomRight };

// Where a window of `width`×`height` first opens on `available` (the
// screen less its panels): `margin` in from `corner`, all of it on the
// screen. A window larger than the area is cut to the area; a margin that
// does not fit shrinks to what is left.
DisplayRect firstWindowPlace(const DisplayRect& available, std::uint32_t width,
                             std::uint32_t height, WindowCorner corner, std::uint32_t margin = 32);

}  // namespace hx::display
