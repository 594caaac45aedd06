#pragma once

#include <csignal>

// The process-wide flags HalvixTerminal's loops watch, and how signals set them.
namespace hx::terminal {

// Set by SIGTERM, SIGHUP and SIGINT; every loop and retry gives up once set.
extern volatile std::sig_atomic_t stopped;
// Set by SIGWINCH in connect mode, cleared once the new size went out.
extern volatile std::sig_atomic_t resized;

// Installs `handler` without SA_RESTART, so that a read or write blocked on a
// stalled peer returns and the loop sees the flag.
void routeSignal(int signal, void (*handler)(int));

// Routes SIGTERM, SIGHUP and SIGINT to `stopped`, and ignores SIGPIPE so that a
// peer that went away turns writes into errors instead of ending the helper.
void routeStopSignals();

}  // namespace hx::terminal
