#pragma once

// Running a child for what it prints: its standard output is collected on
// the loop while it runs (a child that prints more than a pipe holds does not
// stall), and a child that runs too long is stopped.

#include <string>

#include "core/base/time.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task.h"

namespace hx {

struct ChildOutput {
  ExitStatus status;
  std::string output;     // what it printed; output a descendant still holds open is not waited for
  bool timedOut = false;  // it ran for the whole limit and was stopped
};

// Starts the child of `options` with its standard output on a pipe (the
// options' own output setting is replaced) and gives what it printed once it
// has ended. After `limit` on the loop's clock it is stopped (SIGTERM, then
// SIGKILL after the stop grace). Throws ChildProcessError when it cannot be
// started.
Task<ChildOutput> runForOutput(EventLoop& loop, ChildProcessOptions options, Seconds limit);

}  // namespace hx
