#pragma once

#include <memory>

#include "platform/display/display_server.h"

namespace hx::display {

// The displays of a GNOME Wayland session, and virtual displays made through
// the compositor's screen cast: a virtual monitor lives while a stream of it
// is consumed, takes the size its consumer asks for, and goes with the
// stream. The compositor places it (to the right of the others) and has no
// screen size, modes or CRTCs to control: outputs cannot be switched, screen
// sizes are not set, and requests about modes and CRTCs are refused.
//
// A virtual monitor keeps the name it was given: displays() lists it under
// that name, with monitorId(name) as its id, which the capture and input of
// this process (platform/remotedesktop) also give it.
std::shared_ptr<DisplayServer> makeMutterDisplayServer();

}  // namespace hx::display
