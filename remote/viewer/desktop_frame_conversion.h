#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "remote/viewer/desktop_frame.h"

namespace hx {

// A picture as 32-bit pixels, each blue, green, red and alpha bytes in
// memory (what libyuv calls ARGB and Qt's ARGB32 on little-endian
// machines), rows packed.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The frame's shown part, turned as it says, in 32-bit pixels (BT.601
// limited range for 4:2:0 pictures). Nothing for a frame without a buffer,
// a crop outside it, or a rotation other than a quarter-turn multiple.
std::optional<ArgbPicture> argbPicture(const DesktopFrame& frame);

}  // namespace hx
