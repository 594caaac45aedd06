#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/media/desktop_capture_metadata.h"

namespace hx {

// One captured picture in memory, as screen capture hands it over and the
// encoder reads it. Immutable once made; shared by capture, the encode feed
// and the encoder, so a capture backend can lend its own memory (a shared
// memory segment) without copying.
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

// A captured frame on its way to the encoder with what capture knows about
// it. The encode feed wraps every frame in one; the encoder reads the
// metadata back unchanged (absent when the frame came from elsewhere). The
// picture is always used whole: the crop is the buffer's own size at (0, 0)
// and no scaling is asked for.
class DesktopCapturePixelBuffer {
 public:
  DesktopCapturePixelBuffer(std::shared_ptr<const PixelBuffer> pixelBuffer,
                            std::optional<DesktopCaptureMetadata> captureMetadata);

  const std::shared_ptr<const PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  const std::optional<DesktopCaptureMetadata>& captureMetadata() const { return captureMetadata_; }

  int width() const { return width_; }
  int height() const { return height_; }
  int adaptedWidth() const { return width_; }
  int adaptedHeight() const { return height_; }
  int cropWidth() const { return width_; }
  int cropHeight() const { return height_; }
  int cropX() const { return 0; }
  int cropY() const { return 0; }

 private:
  std::shared_ptr<const PixelBuffer> pixelBuffer_;
  std::optional<DesktopCaptureMetadata> captureMetadata_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace hx
