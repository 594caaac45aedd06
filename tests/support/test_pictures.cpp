#include "tests/support/test_pictures.h"

#include <cstddef>
#include <stdexcept>

namespace hx::test {
namespace {

// Luma of the desktop at (x, y): background, window frame, text.
std::uint8_t desktopLuma(int x, int y, int width, int height, int scroll) {
  const bool inWindow =
      x > width / 8 && x < width * 7 / 8 && y > height / 10 && y < height * 9 / 10;
  if (!inWindow) return static_cast<std::uint8_t>(60 + (y * 40) / height);
  const int row = y + scroll * 8;
  const int line = row / 18;
  if (row % 18 >= 12 || x % 200 > 180) return 235;
  // A "word" every so often along the line; its letters are short strokes.
  const unsigned hash =
      static_cast<unsigned>(line * 2654435761u) ^ static_cast<unsigned>((x / 48) * 40503u);
  if ((hash >> 7) % 5 == 0) return 235;
  return ((x + (hash & 3)) % 6 < 2 || (row % 18) % 5 == 0) ? 30 : 235;
}

}  // namespace

MemoryPicture::MemoryPicture(Format format, int width, int height)
    : format_(format), width_(width), height_(height) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  switch (format) {
    case Format::bgra:
      planes_ = {std::vector<std::uint8_t>(w * h * 4)};
      strides_ = {width * 4};
      break;
    case Format::nv12:
      planes_ = {std::vector<std::uint8_t>(w * h), std::vector<std::uint8_t>(cw * 2 * ch, 128)};
      strides_ = {width, static_cast<int>(cw * 2)};
      break;
    case Format::i420:
      planes_ = {std::vector<std::uint8_t>(w * h), std::vector<std::uint8_t>(cw * ch, 128),
                 std::vector<std::uint8_t>(cw * ch, 128)};
      strides_ = {width, static_cast<int>(cw), static_cast<int>(cw)};
      break;
  }
}

std::shared_ptr<MemoryPicture> desktopPicture(int width, int height, int scroll,
                                              PixelBuffer::Format format) {
  auto picture = std::make_shared<MemoryPicture>(format, width, height);
  if (format == PixelBuffer::Format::bgra) {
    auto pixels = picture->writablePlane(0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t luma = desktopLuma(x, y, width, height, scroll);
        std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
        p[0] = p[1] = p[2] = luma;
        p[3] = 255;
      }
    }
    return picture;
  }
  auto luma = picture->writablePlane(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      luma[std::size_t(y) * width + x] = desktopLuma(x, y, width, height, scroll);
  }
  return picture;
}

std::shared_ptr<MemoryPicture> movingPicture(int width, int height, int step,
                                             PixelBuffer::Format format) {
  if (format == PixelBuffer::Format::bgra) throw std::invalid_argument("movingPicture: planar only");
  auto picture = std::make_shared<MemoryPicture>(format, width, height);
  const int panX = step * 4;
  const int panY = step * 2;
  const auto grain = [step](int x, int y) {
    const unsigned h = static_cast<unsigned>(x) * 73856093u ^
                       static_cast<unsigned>(y) * 19349663u ^ static_cast<unsigned>(step) * 83492791u;
    return static_cast<int>((h * 2654435761u) >> 29);  // 0...7
  };
  auto luma = picture->writablePlane(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int px = x + panX;
      const int py = y + panY;
      const int checker = ((px / 24 + py / 24) % 2) * 90;
      const int texture = (px * 7 + py * 13) % 40 + ((px * py) >> 6) % 16;
      luma[std::size_t(y) * width + x] =
          static_cast<std::uint8_t>(30 + checker + texture + grain(x, y));
    }
  }
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const bool nv12 = format == PixelBuffer::Format::nv12;
  auto u = picture->writablePlane(1);
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      const int px = x + panX / 2;
      const int py = y + panY / 2;
      const auto cb = static_cast<std::uint8_t>(64 + (px * 3) % 128);
      const auto cr = static_cast<std::uint8_t>(64 + (py * 2 + px) % 128);
      if (nv12) {
        u[std::size_t(y) * cw * 2 + std::size_t(x) * 2] = cb;
        u[std::size_t(y) * cw * 2 + std::size_t(x) * 2 + 1] = cr;
      } else {
        u[std::size_t(y) * cw + x] = cb;
        picture->writablePlane(2)[std::size_t(y) * cw + x] = cr;
      }
    }
  }
  return picture;
}

std::shared_ptr<MemoryPicture> typingPicture(int width, int height, int characters) {
  auto picture = desktopPicture(width, height, 0);
  auto luma = picture->writablePlane(0);
  const int top = height * 9 / 10 - 20;
  for (int c = 0; c < characters; ++c) {
    const int left = width / 8 + 8 + c * 10;
    for (int y = top; y < top + 12 && y < height; ++y) {
      for (int x = left; x < left + 7 && x < width; ++x) luma[std::size_t(y) * width + x] = 20;
    }
  }
  return picture;
}

}  // namespace hx::test
