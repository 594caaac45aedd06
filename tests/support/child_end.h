#pragma once

#include <sys/types.h>

namespace hx::test {

// Ends a child the tests started: sends it `signal` (none for 0, when closing
// its input already tells it to go), gives it `graceMs` to exit, then kills
// it; the child is reaped either way.
void endChild(pid_t pid, int signal, int graceMs);

}  // namespace hx::test
