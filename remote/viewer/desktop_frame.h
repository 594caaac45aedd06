#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/video/pixel_buffer.h"

namespace hx {

// One decoded picture of the remote desktop on its way to the screen: the
// picture, the part of it to show, and how to turn it. A frame without a
// buffer is no frame.
struct DesktopFrame {
  struct Crop {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Crop&, const Crop&) = default;
  };

  std::shared_ptr<const PixelBuffer> buffer;
  // The picture's size before rotation: the buffer's, or the part `crop`
  // names of it.
  int width = 0;
  int height = 0;
  // Clockwise degrees: 0, 90, 180 or 270.
  int rotation = 0;
  std::optional<Crop> crop;
  // Capture time on the host's monotonic clock.
  std::int64_t timeStampNs = 0;

  // A whole, unturned decoded picture.
  static DesktopFrame of(std::shared_ptr<const PixelBuffer> picture, std::int64_t timeStampNs) {
    DesktopFrame frame;
    frame.width = picture ? picture->width() : 0;
    frame.height = picture ? picture->height() : 0;
    frame.buffer = std::move(picture);
    frame.timeStampNs = timeStampNs;
    return frame;
  }

  // The size it shows at: width and height swapped for a quarter turn.
  int displayWidth() const { return rotation == 90 || rotation == 270 ? height : width; }
  int displayHeight() const { return rotation == 90 || rotation == 270 ? width : height; }
};

}  // namespace hx
