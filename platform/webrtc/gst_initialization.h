#pragma once

namespace hx::webrtc {

// Initialises GStreamer once per process, whichever of its users comes
// first; safe to call from any thread.
void ensureGstInitialized();

}  // namespace hx::webrtc
