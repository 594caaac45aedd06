#include "tools/terminal/stop_signals.h"

#include <initializer_list>

namespace hx::terminal {

volatile std::sig_atomic_t stopped = 0;
volatile std::sig_atomic_t resized = 0;

namespace {

void stopSignal(int) { stopped = 1; }

}  // namespace

void routeSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

void routeStopSignals() {
  routeSignal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) routeSignal(signal, stopSignal);
}

}  // namespace hx::terminal
