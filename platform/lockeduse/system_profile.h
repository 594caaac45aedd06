#pragma once

#include <string>
#include <string_view>

#include "platform/display/display_server.h"

namespace hx::lockeduse {

// What a certification of remote unlock names about the computer: the
// system's build and its displays. Both change when the setup that was
// proven changes, which then needs a new certification.

// The system's build: the distribution's ID and VERSION_ID from
// os-release, then the kernel's release, joined by spaces ("debian 12
// 6.1.0-18-amd64"). A missing ID counts as "linux"; a missing VERSION_ID
// (a rolling distribution) is left out.
std::string osBuild(std::string_view osRelease, std::string_view kernelRelease);
// The same for the running system (/etc/os-release, else
// /usr/lib/os-release, and uname); empty when the kernel's release cannot
// be read.
std::string osBuild();

// The attached displays as one canonical text: for each connected output
// that shows a picture, "vendor:model:WIDTHxHEIGHT:builtin:mirror" (vendor
// and model from its EDID, 0 without one; the size in pixels; builtin 1 for
// a panel of the computer itself, eDP, LVDS or DSI; mirror 1 when its
// picture is shown on another output too), sorted and joined by ",".
// "unknown" when the display server cannot tell.
std::string displayProfile(display::DisplayServer& server);

}  // namespace hx::lockeduse
