#pragma once

// Small helpers for blocking and non-blocking descriptors.

#include <system_error>

#include "core/base/posix_file.h"  // writeAll

namespace hx {

// Ignores SIGPIPE for the whole process, once: a peer that went away must
// show as EPIPE on the write, never kill the host. Every EventLoop calls it;
// programs without a loop call it first thing in main().
void ignoreBrokenPipeSignal();

// Sets or clears O_NONBLOCK.
std::error_code setNonBlocking(int fd, bool on = true);

}  // namespace hx
