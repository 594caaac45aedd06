// HalvixTerminal: the host's terminal helper.
//   --im-exec PROGRAM [ARGS...]  run PROGRAM as the leader of a process group of its own
//   --host                       shell end of a remote terminal on standard input and output
//   --connect SOCKET             viewer end in this terminal, connected to SOCKET
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tools/terminal/helper_modes.h"

namespace hx::terminal {

volatile std::sig_atomic_t stopped = 0;
volatile std::sig_atomic_t resized = 0;

void routeSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

namespace {

void stopSignal(int) { stopped = 1; }

// The process keeps its ID, so callers that signal the negative ID reach the
// program and everything it starts in its group. PATH is not searched.
int launch(char** argv) {
  if (getpgrp() != getpid() && setpgid(0, 0) != 0) return kExitNoProcessGroup;
  execv(argv[0], argv);
  return kExitExecFailed;
}

}  // namespace

}  // namespace hx::terminal

int main(int argc, char** argv) {
  using namespace hx::terminal;
  if (argc >= 3 && std::strcmp(argv[1], "--im-exec") == 0) return launch(argv + 2);

  // A peer that went away turns writes into errors instead of ending the helper.
  routeSignal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) routeSignal(signal, stopSignal);

  if (argc == 3 && std::strcmp(argv[1], "--connect") == 0) return runConnectMode(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return runHostMode();
  std::fputs("Tessary private terminal helper\n", stderr);
  return kExitFailure;
}
