#pragma once

// Small helpers for blocking and non-blocking descriptors.

#include <system_error>

#include "core/base/bytes.h"

namespace hx {

// Ignores SIGPIPE for the whole process, once: a peer that went away must
// show as EPIPE on the write, never kill the host. Every EventLoop calls it;
// programs without a loop call it first thing in main().
void ignoreBrokenPipeSignal();

// Writes all of `bytes` to a blocking descriptor, retrying short writes and
// EINTR. Sockets are written with MSG_NOSIGNAL. An empty error_code means
// everything was written.
std::error_code writeAll(int fd, ByteView bytes);

// Sets or clears O_NONBLOCK.
std::error_code setNonBlocking(int fd, bool on = true);

}  // namespace hx
