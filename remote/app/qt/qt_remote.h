#pragma once

#include <signal.h>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/instance_show_request.h"

namespace hx {

class RemoteProgram;

// Runs HalvixRemote's window on this (the main) thread until it closes,
// SIGTERM or SIGINT (blocked in `stops`, taken here by a thread of its own).
// `program` lives on `loop`; the caller ends it afterwards. A later copy's
// request on `showRequests` (none: not listened for) brings the window
// forward.
int runQtRemote(int& argc, char** argv, EventLoop& loop, RemoteProgram& program,
                const sigset_t& stops, InstanceShowRequest::Listener* showRequests = nullptr);

}  // namespace hx
