#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/bytes.h"

namespace hx::cursor {

// The cursor the pointer shows, as the window system gives it: pixels are
// 0xAARRGGBB words with the colour premultiplied by alpha, row by row.
struct CursorImage {
  // Changes whenever the cursor changes (XFixes' cursor serial).
  std::uint32_t serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotX = 0;
  std::uint32_t hotY = 0;
  std::vector<std::uint32_t> argbPremultiplied;
};

// The pointer's position on the desktop, in global pixels (the root window).
struct PointerLocation {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PointerLocation&, const PointerLocation&) = default;
};

// Where the pointer is and which cursor it shows. Readers never throw: they
// answer nothing when the window system cannot tell. Used from one thread.
class CursorSource {
 public:
  virtual ~CursorSource() = default;

  virtual std::optional<PointerLocation> pointer() = 0;
  // The serial of the cursor shown now, as the change notices tell it;
  // cheap: no image is read.
  virtual std::optional<std::uint32_t> serial() = 0;
  // The cursor shown now, read afresh.
  virtual std::optional<CursorImage> image() = 0;
};

// The image as PNG with straight (not premultiplied) RGBA; nothing when it
// has no pixels or does not hold width x height of them.
std::optional<Bytes> cursorPNG(const CursorImage& image);

}  // namespace hx::cursor
