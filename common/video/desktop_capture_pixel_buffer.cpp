#include "common/video/desktop_capture_pixel_buffer.h"

namespace hx {

DesktopCapturePixelBuffer::DesktopCapturePixelBuffer(
    std::shared_ptr<const PixelBuffer> pixelBuffer,
    std::optional<DesktopCaptureMetadata> captureMetadata)
    : pixelBuffer_(std::move(pixelBuffer)), captureMetadata_(std::move(captureMetadata)) {
  if (pixelBuffer_) {
    width_ = pixelBuffer_->width();
    height_ = pixelBuffer_->height();
  }
}

}  // namespace hx
