#pragma once

// Starts a program that must outlive whoever starts it (the shared app-server
// started by the shim, the Codex desktop app opened again by the host): in a
// session of its own, with standard input from /dev/null, standard output and
// error to `outputFd` (or /dev/null), SIGPIPE back to its default, and no
// other descriptor of the starter. Nobody waits for it here.

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {

// The child's pid; throws std::system_error when it cannot be started.
pid_t spawnInNewSession(const std::string& program, const std::vector<std::string>& arguments,
                        const CodexEnvironment& environment, int outputFd = -1);

}  // namespace hx
