#pragma once

#include <memory>
#include <string>

#include "platform/capture/screen_capture_source.h"

namespace hx::capture {

// The screen of the X server named `displayName` (":1"). Displays come from
// the display layer (RandR monitors; the main display is the primary one,
// else the first) and windows from the window list (a window's owner is its
// _NET_WM_PID). Every stream opens its own connection, grabs through
// MIT-SHM, learns what changed from DAMAGE and follows RandR changes.
//
// What X cannot give: the picture beneath a window. A display stream blacks
// out the windows of its filter's exclusion list instead of removing them,
// and a window stream shows the window's place on the screen, with whatever
// covers it. Only `complete` and `idle` statuses occur, and no audio: X
// carries none, so a stream configured for audio delivers pictures only.
std::unique_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::string displayName);

}  // namespace hx::capture
