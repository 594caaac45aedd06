#pragma once

#include <string>

#include "platform/display/display_server.h"

namespace hx::lockeduse {

// The attached displays as one canonical text: for each connected output
// that shows a picture, "vendor:model:WIDTHxHEIGHT:builtin:mirror" (vendor
// and model from its EDID, 0 without one; the size in pixels; builtin 1 for
// a panel of the computer itself, eDP, LVDS or DSI; mirror 1 when its
// picture is shown on another output too), sorted and joined by ",".
// "unknown" when the display server cannot tell.
std::string displayProfile(display::DisplayServer& server);

}  // namespace hx::lockeduse
