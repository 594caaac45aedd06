#pragma once

#include <signal.h>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/instance_show_request.h"

namespace hx {

class HostProgram;

// Runs the host's window and tray item on this (the main) thread until
// "Quit", SIGTERM or SIGINT (blocked in `stops`, taken here by a thread of
// its own). `program` lives on `loop`; the caller ends it afterwards. A later
// copy's request on `showRequests` (none: not listened for) brings the main
// window forward.
int runQtHost(int& argc, char** argv, EventLoop& loop, HostProgram& program, const sigset_t& stops,
              InstanceShowRequest::Listener* showRequests = nullptr);

}  // namespace hx
