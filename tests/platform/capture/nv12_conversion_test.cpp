#include "platform/capture/nv12_conversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace hx::capture {
namespace {

std::vector<std::uint8_t> solidBgrx(int width, int height, std::uint32_t rgb) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = rgb & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = (rgb >> 16) & 0xff;
    pixels[i + 3] = 0xff;
  }
  return pixels;
}

int lumaAt(const CapturedImage& image, int x, int y) {
  return image.plane(0)[y * image.stride(0) + x];
}
// Cb and Cr of the chroma sample covering (x, y).
std::pair<int, int> chromaAt(const CapturedImage& image, int x, int y) {
  const auto chroma = image.plane(1);
  const std::size_t at = static_cast<std::size_t>(y / 2) * image.stride(1) + (x & ~1);
  return {chroma[at], chroma[at + 1]};
}

TEST(Nv12Conversion, FitsTheWholeTargetOrKeepsTheShape) {
  struct Case {
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
    bool preserve;
    Placement expected;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, false, {0, 0, 1280, 720}},
      {1000, 1000, 1280, 720, false, {0, 0, 1280, 720}},
      // Square content in a wide frame: centred, bars left and right.
      {1000, 1000, 1280, 720, true, {280, 0, 720, 720}},
      // Odd results come down to even sizes and positions.
      {333, 101, 400, 400, true, {0, 140, 400, 120}},
      // Never below 2 x 2.
      {4000, 1, 100, 100, true, {0, 48, 100, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInto(c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight, c.preserve),
              c.expected)
        << c.sourceWidth << "x" << c.sourceHeight << " into " << c.targetWidth << "x"
        << c.targetHeight;
  }
}

TEST(Nv12Conversion, ConvertsColoursToVideoRange) {
  struct Case {
    std::uint32_t rgb;
    int y, cb, cr;
  };
  // BT.601 video range; libyuv rounds to within one step.
  const Case cases[] = {
      {0xffffff, 235, 128, 128},
      {0x000000, 16, 128, 128},
      {0xff0000, 82, 90, 240},
      {0x0000ff, 41, 240, 110},
  };
  for (const auto& c : cases) {
    const auto pixels = solidBgrx(64, 32, c.rgb);
    CapturedImage image(64, 32);
    std::vector<std::uint8_t> scratch;
    convertToNv12(pixels.data(), 64 * 4, 64, 32, image, {0, 0, 64, 32}, scratch);
    EXPECT_NEAR(lumaAt(image, 10, 10), c.y, 1) << std::hex << c.rgb;
    const auto [cb, cr] = chromaAt(image, 10, 10);
    EXPECT_NEAR(cb, c.cb, 2) << std::hex << c.rgb;
    EXPECT_NEAR(cr, c.cr, 2) << std::hex << c.rgb;
  }
}

TEST(Nv12Conversion, ScalesIntoItsAreaAndBlacksTheRest) {
  const auto pixels = solidBgrx(300, 300, 0xffffff);
  CapturedImage image(200, 100);
  // Leftovers of an earlier picture must not show in the bars.
  std::fill(image.plane(0).begin(), image.plane(0).end(), 200);
  std::vector<std::uint8_t> scratch;
  const Placement area = fitInto(300, 300, 200, 100, true);
  convertToNv12(pixels.data(), 300 * 4, 300, 300, image, area, scratch);
  EXPECT_EQ(area, (Placement{50, 0, 100, 100}));
  EXPECT_EQ(lumaAt(image, 0, 50), 16);
  EXPECT_EQ(lumaAt(image, 49, 50), 16);
  EXPECT_NEAR(lumaAt(image, 50, 50), 235, 1);
  EXPECT_NEAR(lumaAt(image, 149, 99), 235, 1);
  EXPECT_EQ(lumaAt(image, 150, 0), 16);
  EXPECT_EQ(chromaAt(image, 0, 0), std::make_pair(128, 128));
}

TEST(CapturedImage, FillBlackWidensOddEdgesToWholeChromaSamples) {
  CapturedImage image(8, 8);
  std::fill(image.plane(0).begin(), image.plane(0).end(), 100);
  std::fill(image.plane(1).begin(), image.plane(1).end(), 100);
  image.fillBlack(3, 3, 2, 2);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      EXPECT_EQ(lumaAt(image, x, y), inside ? 16 : 100) << x << "," << y;
    }
  }
  EXPECT_EQ(chromaAt(image, 2, 2), std::make_pair(128, 128));
  EXPECT_EQ(chromaAt(image, 0, 0), std::make_pair(100, 100));
  // Rectangles reaching outside the picture are clipped.
  image.fillBlack(-10, -10, 100, 100);
  EXPECT_EQ(lumaAt(image, 7, 7), 16);
}

TEST(ImagePool, HandsOutAtMostItsDepthAndTakesPicturesBack) {
  ImagePool pool(2);
  auto first = pool.acquire(16, 16);
  auto second = pool.acquire(16, 16);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool.acquire(16, 16), nullptr);
  const CapturedImage* reused = first.get();
  first.reset();
  auto third = pool.acquire(16, 16);
  EXPECT_EQ(third.get(), reused);
  // A picture of another size is made anew, within the same depth.
  second.reset();
  auto other = pool.acquire(32, 8);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->width(), 32);
  EXPECT_EQ(pool.acquire(16, 16), nullptr);
}

TEST(ImagePool, PicturesOutliveTheirPool) {
  std::shared_ptr<CapturedImage> kept;
  {
    ImagePool pool(1);
    kept = pool.acquire(4, 4);
  }
  kept->fillBlack(0, 0, 4, 4);
  kept.reset();
}

}  // namespace
}  // namespace hx::capture
