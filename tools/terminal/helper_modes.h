#pragma once

// The modes of HalvixTerminal and its exit codes.
namespace hx::terminal {

inline constexpr int exitNormal = 0;
inline constexpr int exitFailure = 2;  // also the usage error
inline constexpr int exitNoProcessGroup = 126;
inline constexpr int exitExecFailed = 127;

// The shell end: the user's login shell on a new pseudo-terminal, relayed as
// frames over standard input and output.
int runHostMode();

// The viewer end: this terminal in raw mode, relayed as frames over the
// Unix-domain socket at `socketPath`.
int runConnectMode(const char* socketPath);

}  // namespace hx::terminal
