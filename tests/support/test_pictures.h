#pragma once

// Pictures for encoder tests and benchmarks: planes held in memory in any of
// the pixel formats, and desktop-like content to fill them with.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace hx::test {

class MemoryPicture final : public PixelBuffer {
 public:
  MemoryPicture(Format format, int width, int height);

  Format format() const override { return format_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int planeCount() const override { return static_cast<int>(planes_.size()); }
  std::span<const std::uint8_t> plane(int index) const override { return planes_[index]; }
  int stride(int index) const override { return strides_[index]; }
  std::span<std::uint8_t> writablePlane(int index) { return planes_[index]; }

 private:
  Format format_;
  int width_;
  int height_;
  std::vector<std::vector<std::uint8_t>> planes_;
  std::vector<int> strides_;
};

// A desktop: a flat background and a window of text lines. Pictures with the
// same `scroll` are identical; each step of `scroll` moves the text up by
// eight rows, as a scrolling document does.
std::shared_ptr<MemoryPicture> desktopPicture(
    int width, int height, int scroll, PixelBuffer::Format format = PixelBuffer::Format::nv12);
// A colourful textured picture that pans a few pixels each `step`, with a
// little fresh grain, so that every picture costs bits; NV12 or I420.
std::shared_ptr<MemoryPicture> movingPicture(
    int width, int height, int step, PixelBuffer::Format format = PixelBuffer::Format::nv12);
// The still desktop with `characters` typed into a line below the text:
// each picture differs from the one before by one small block.
std::shared_ptr<MemoryPicture> typingPicture(int width, int height, int characters);

}  // namespace hx::test
