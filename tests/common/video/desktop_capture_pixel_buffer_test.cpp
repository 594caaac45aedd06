#include "common/video/desktop_capture_pixel_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace hx {
namespace {

class BgraBuffer final : public PixelBuffer {
 public:
  BgraBuffer(int width, int height)
      : width_(width), height_(height), bytes_(std::size_t(width) * height * 4) {}
  Format format() const override { return Format::bgra; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int planeCount() const override { return 1; }
  std::span<const std::uint8_t> plane(int) const override { return bytes_; }
  int stride(int) const override { return width_ * 4; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

TEST(DesktopCapturePixelBufferTest, CarriesTheMetadataUnchangedAndUsesThePictureWhole) {
  auto picture = std::make_shared<BgraBuffer>(1512, 982);
  const DesktopCaptureMetadata metadata(7, 123456789, 0.25, false);
  const DesktopCapturePixelBuffer frame(picture, metadata);
  EXPECT_EQ(frame.captureMetadata(), metadata);
  EXPECT_EQ(frame.pixelBuffer(), picture);
  EXPECT_EQ(frame.width(), 1512);
  EXPECT_EQ(frame.height(), 982);
  EXPECT_EQ(frame.adaptedWidth(), 1512);
  EXPECT_EQ(frame.adaptedHeight(), 982);
  EXPECT_EQ(frame.cropWidth(), 1512);
  EXPECT_EQ(frame.cropHeight(), 982);
  EXPECT_EQ(frame.cropX(), 0);
  EXPECT_EQ(frame.cropY(), 0);
}

TEST(DesktopCapturePixelBufferTest, AFrameFedWithoutMetadataHasNone) {
  const DesktopCapturePixelBuffer frame(std::make_shared<BgraBuffer>(4, 2), std::nullopt);
  EXPECT_FALSE(frame.captureMetadata());
  EXPECT_EQ(frame.width(), 4);
}

}  // namespace
}  // namespace hx
