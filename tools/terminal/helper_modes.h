#pragma once

#include <csignal>

// The modes of HalvixTerminal and the process-wide flags their loops watch.
namespace hx::terminal {

// Set by SIGTERM, SIGHUP and SIGINT; every loop and retry gives up once set.
extern volatile std::sig_atomic_t stopped;
// Set by SIGWINCH in connect mode, cleared once the new size went out.
extern volatile std::sig_atomic_t resized;

// Installs `handler` without SA_RESTART, so that a read or write blocked on a
// stalled peer returns and the loop sees the flag.
void routeSignal(int signal, void (*handler)(int));

inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailure = 2;  // also the usage error
inline constexpr int kExitNoProcessGroup = 126;
inline constexpr int kExitExecFailed = 127;

// The shell end: the user's login shell on a new pseudo-terminal, relayed as
// frames over standard input and output.
int runHostMode();

// The viewer end: this terminal in raw mode, relayed as frames over the
// Unix-domain socket at `socketPath`.
int runConnectMode(const char* socketPath);

}  // namespace hx::terminal
