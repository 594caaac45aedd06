#include "tests/support/child_end.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hx::test {

void endChild(pid_t pid, int signal, int graceMs) {
  if (pid <= 0) return;
  if (signal) kill(pid, signal);
  constexpr int stepMs = 20;
  int status = 0;
  for (int waited = 0; waited < graceMs && waitpid(pid, &status, WNOHANG) == 0; waited += stepMs)
    usleep(stepMs * 1000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

}  // namespace hx::test
