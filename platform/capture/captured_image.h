#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/video/pixel_buffer.h"

namespace hx::capture {

// One captured picture in NV12, video range (BT.601): a luma plane, then
// interleaved chroma at half width and height. Width and height are even.
// Pictures come from an ImagePool and go back to it when the last holder
// lets go, so a stream keeps a bounded number of them in flight.
class CapturedImage final : public PixelBuffer {
 public:
  CapturedImage(int width, int height);
  CapturedImage(const CapturedImage&) = delete;
  CapturedImage& operator=(const CapturedImage&) = delete;

  Format format() const override { return Format::nv12; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int planeCount() const override { return 2; }

  // Plane 0 is luma, plane 1 chroma (Cb, Cr pairs).
  std::span<const std::uint8_t> plane(int index) const override;
  std::span<std::uint8_t> plane(int index);
  // Both planes have rows of `width` bytes.
  int stride(int) const override { return width_; }

  // Fills the rectangle with black; odd edges are widened to whole chroma
  // samples.
  void fillBlack(int x, int y, int width, int height);

 private:
  int width_;
  int height_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// At most `depth` pictures of one size handed out at a time.
class ImagePool {
 public:
  explicit ImagePool(int depth);

  // A picture of the given size that the caller may write before it shares
  // it; null when `depth` pictures are still held elsewhere. Pictures of
  // another size are dropped as they come back.
  std::shared_ptr<CapturedImage> acquire(int width, int height);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hx::capture
