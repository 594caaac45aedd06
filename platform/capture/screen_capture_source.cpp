#include "platform/capture/screen_capture_source.h"

namespace hx::capture {

PixelRect ContentFilter::contentRect() const {
  if (window) return {0, 0, window->frame.width, window->frame.height};
  if (display) return {0, 0, display->frame.width, display->frame.height};
  return {};
}

}  // namespace hx::capture
