#pragma once

#include <signal.h>

#include "platform/runtime/event_loop.h"

namespace hx {

class RemoteProgram;

// Runs HalvixRemote's window on this (the main) thread until it closes,
// SIGTERM or SIGINT (blocked in `stops`, taken here by a thread of its own).
// `program` lives on `loop`; the caller ends it afterwards.
int runQtRemote(int& argc, char** argv, EventLoop& loop, RemoteProgram& program,
                const sigset_t& stops);

}  // namespace hx
