#include "platform/webrtc/gst_initialization.h"

#include <gst/gst.h>

#include <mutex>

namespace hx::webrtc {

void ensureGstInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace hx::webrtc
