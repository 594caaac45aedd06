#include "remote/viewer/desktop_frame_conversion.h"

#include <gtest/gtest.h>

#include "tests/support/test_pictures.h"

namespace hx {
namespace {

using Format = PixelBuffer::Format;

// A picture whose top-left quarter is white and the rest black, so that a
// turn shows where that corner went.
std::shared_ptr<test::MemoryPicture> cornerPicture(Format format, int width, int height) {
  auto picture = std::make_shared<test::MemoryPicture>(format, width, height);
  auto luma = picture->writablePlane(0);
  const int bytes = format == Format::bgra ? 4 : 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool white = x < width / 2 && y < height / 2;
      for (int b = 0; b < bytes; ++b) {
        luma[static_cast<std::size_t>(y * picture->stride(0) + x * bytes + b)] =
            white ? 235 : (format == Format::bgra ? 0 : 16);
      }
    }
  }
  for (int p = 1; p < picture->planeCount(); ++p) {
    for (auto& sample : picture->writablePlane(p)) sample = 128;
  }
  return picture;
}

// Whether the pixel at (x, y) is light.
bool light(const ArgbPicture& picture, int x, int y) {
  return picture.pixels[static_cast<std::size_t>((y * picture.width + x) * 4 + 1)] > 128;
}

TEST(DesktopFrameConversion, TurnsAndCropsEveryFormat) {
  struct Case {
    Format format;
    int rotation;
    std::optional<DesktopFrame::Crop> crop;
    int width, height;
    // Where the light corner lands, as a point inside it.
    int lightX, lightY;
  };
  const Case cases[] = {
      {Format::i420, 0, std::nullopt, 64, 32, 4, 4},
      {Format::i420, 90, std::nullopt, 32, 64, 28, 4},
      {Format::nv12, 180, std::nullopt, 64, 32, 60, 28},
      {Format::bgra, 270, std::nullopt, 32, 64, 4, 60},
      // The lower right quarter alone: all dark.
      {Format::nv12, 0, DesktopFrame::Crop{32, 16, 32, 16}, 32, 16, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " at " + std::to_string(c.rotation));
    DesktopFrame frame = DesktopFrame::of(cornerPicture(c.format, 64, 32), 0);
    frame.rotation = c.rotation;
    frame.crop = c.crop;
    const auto picture = argbPicture(frame);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    ASSERT_EQ(picture->pixels.size(), static_cast<std::size_t>(c.width * c.height * 4));
    if (c.lightX >= 0) {
      EXPECT_TRUE(light(*picture, c.lightX, c.lightY));
      EXPECT_FALSE(light(*picture, c.width - 1 - c.lightX, c.height - 1 - c.lightY));
    } else {
      EXPECT_FALSE(light(*picture, 0, 0));
    }
  }
}

TEST(DesktopFrameConversion, RefusesWhatItCannotShow) {
  DesktopFrame turned = DesktopFrame::of(cornerPicture(Format::i420, 16, 16), 0);
  turned.rotation = 45;
  DesktopFrame outside = DesktopFrame::of(cornerPicture(Format::i420, 16, 16), 0);
  outside.crop = DesktopFrame::Crop{8, 8, 16, 16};
  for (const auto* frame : {&turned, &outside}) EXPECT_FALSE(argbPicture(*frame));
  EXPECT_FALSE(argbPicture(DesktopFrame{}));
}

}  // namespace
}  // namespace hx
