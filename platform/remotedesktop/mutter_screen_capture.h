#pragma once

#include <memory>

#include "platform/capture/screen_capture_source.h"

namespace hx::capture {

// The screen of a GNOME Wayland session, through the compositor's own
// screen-cast interface on the session bus: displays are the compositor's
// monitors (a display's id comes from its connector's name), and each stream
// is a screen-cast session of its own whose frames PipeWire delivers in
// shared memory. The compositor sends a frame only when the screen changed,
// so a still screen's stream gives idle samples of its last picture.
//
// What the interface does not give: one window on its own, or a display
// without some of its windows; a window filter is refused, and excluded
// windows stay in the picture. No audio.
std::unique_ptr<ScreenCaptureSource> makeMutterScreenCaptureSource();

}  // namespace hx::capture
