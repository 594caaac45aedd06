#pragma once

// A pointer and cursor in memory: the test moves the pointer, changes the
// cursor (a new serial) and counts the image reads.

#include "platform/cursor/cursor_source.h"

namespace hx::test {

class FakeCursorSource final : public cursor::CursorSource {
 public:
  std::optional<cursor::PointerLocation> location = cursor::PointerLocation{0, 0};
  cursor::CursorImage current{.serial = 1, .width = 2, .height = 2, .hotX = 1, .hotY = 0,
                              .argbPremultiplied = {0xFF000000, 0x80800000, 0x00000000, 0xFFFFFFFF}};
  int imageReads = 0;

  std::optional<cursor::PointerLocation> pointer() override { return location; }
  std::optional<std::uint32_t> serial() override { return current.serial; }
  std::optional<cursor::CursorImage> image() override {
    ++imageReads;
    return current;
  }

  // A new cursor of `width` x `height` with the pixels `pixel(i)` gives.
  template <class F>
  void change(std::uint32_t width, std::uint32_t height, F pixel) {
    current.serial += 1;
    current.width = width;
    current.height = height;
    current.argbPremultiplied.resize(std::size_t(width) * height);
    for (std::size_t i = 0; i < current.argbPremultiplied.size(); ++i) current.argbPremultiplied[i] = pixel(i);
  }
};

}  // namespace hx::test
