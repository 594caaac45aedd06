#pragma once

#include <cstdint>
#include <span>

namespace hx {

// One picture in memory, as screen capture hands it over, the encoder reads
// it and a decoder gives it back. Immutable once shared; held through
// shared_ptr by capture, the encode feed and the encoder, so a capture
// backend can lend its own memory (a shared memory segment, a pooled image)
// without copying.
class PixelBuffer {
 public:
  enum class Format {
    bgra,  // one plane, 4 bytes per pixel (X11's 32-bit ZPixmap)
    nv12,  // luma plane, then interleaved chroma at half resolution
    i420,  // luma plane, then two chroma planes at half resolution
  };

  virtual ~PixelBuffer() = default;

  virtual Format format() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int planeCount() const = 0;
  // Bytes of plane `index` and the distance between two of its rows.
  virtual std::span<const std::uint8_t> plane(int index) const = 0;
  virtual int stride(int index) const = 0;
};

}  // namespace hx
