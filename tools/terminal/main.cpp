// HalvixTerminal: the host's terminal helper.
//   --im-exec PROGRAM [ARGS...]  run PROGRAM as the leader of a process group of its own
//   --host                       shell end of a remote terminal on standard input and output
//   --connect SOCKET             viewer end in this terminal, connected to SOCKET
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/standard_options.h"
#include "tools/terminal/helper_modes.h"
#include "tools/terminal/stop_signals.h"

namespace {

constexpr const char* kHelp =
    "Usage: HalvixTerminal --host\n"
    "       HalvixTerminal --connect SOCKET\n"
    "       HalvixTerminal --im-exec PROGRAM [ARGUMENTS...]\n"
    "       HalvixTerminal --help | --version\n"
    "\n"
    "The terminal helper Halvix Host starts; a person does not run it.\n"
    "  --host              the shell's end of a remote terminal, on standard input\n"
    "                      and output\n"
    "  --connect SOCKET    the viewer's end in this terminal, connected to SOCKET\n"
    "  --im-exec PROGRAM   run PROGRAM (a full path) leading a process group of its own\n";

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
  // Only the first argument: what follows --im-exec is the program's own.
  if (const auto answer =
          hx::StandardOptions::answer(std::min(argc, 2), argv, "HalvixTerminal", kHelp)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--im-exec") == 0) return launch(argv + 2);

  routeStopSignals();
  if (argc == 3 && std::strcmp(argv[1], "--connect") == 0) return runConnectMode(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return runHostMode();
  std::fputs("Halvix private terminal helper\n", stderr);
  return exitFailure;
}
