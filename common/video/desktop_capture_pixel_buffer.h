#pragma once

#include <memory>
#include <optional>

#include "core/media/desktop_capture_metadata.h"
#include "platform/video/pixel_buffer.h"

namespace hx {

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
