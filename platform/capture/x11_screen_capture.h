#pragma once

#include <memory>
#include <string>

#include "platform/capture/screen_capture_source.h"

namespace hx::capture {

// The screen of the X server named `displayName` (":1"). Listing uses one
// connection of the source; every stream opens its own, grabs through
// MIT-SHM, learns what changed from DAMAGE and follows RandR changes.
//
// A display's identifier is its RandR output; the main display is the
// primary output (the first active one when none is primary). Windows are
// the children of the root and the window manager's clients
// (_NET_CLIENT_LIST); a window's owner is its _NET_WM_PID.
//
// What X cannot give: the picture beneath a window. A display stream blacks
// out the windows of its filter's exclusion list instead of removing them,
// and a window stream shows the window's place on the screen, with whatever
// covers it. Only `complete` and `idle` statuses occur, and no audio: X
// carries none, so a stream configured for audio delivers pictures only.
std::unique_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::string displayName);

}  // namespace hx::capture
