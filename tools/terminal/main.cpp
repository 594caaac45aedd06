// HalvixTerminal: the host's terminal helper.
//   --im-exec PROGRAM [ARGS...]  run PROGRAM as the leader of a process group of its own
//   --host                       shell end of a remote terminal on standard input and output
//   --connect SOCKET             viewer end in this terminal, connected to SOCKET
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/terminal/helper_modes.h"
#include "tools/terminal/stop_signals.h"

namespace {

// The process keeps its ID, so callers that signal the negative ID reach the
// program and everything it starts in its group. PATH is not searched.
int launch(char** argv) {
  using namespace hx::terminal;
  if (getpgrp() != getpid() && setpgid(0, 0) != 0) return exitNoProcessGroup;
  execv(argv[0], argv);
  return exitExecFailed;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hx::terminal;
  if (argc >= 3 && std::strcmp(argv[1], "--im-exec") == 0) return launch(argv + 2);

  routeStopSignals();
  if (argc == 3 && std::strcmp(argv[1], "--connect") == 0) return runConnectMode(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return runHostMode();
  std::fputs("Halvix private terminal helper\n", stderr);
  return exitFailure;
}
