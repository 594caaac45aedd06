// HalvixTestGuard: every test program runs under it (CTest runs
// `HalvixTestGuard <program> <arguments>`), so that a test ends what it
// starts. The guard adopts every process the program starts, directly or
// through others (a detached server whose parent is gone comes back to the
// guard instead of init), and reaps those as they end. When the program has
// exited it gives the processes still running a few seconds to finish, then
// names each one left, ends it and fails the test. The program itself runs
// as it would alone: it is the guard, not the program, that adopts.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

pid_t program = 0;

struct Child {
  pid_t pid = 0;
  std::string command;
};

// The guard's children still running, from /proc; ended ones are reaped.
std::vector<Child> runningChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<Child> found;
  std::error_code error;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self || state == 'Z') continue;
    Child child{static_cast<pid_t>(std::stol(name)), {}};
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) {
      if (!child.command.empty()) child.command += ' ';
      child.command += arg;
    }
    if (child.command.size() > 300) child.command.resize(300);
    found.push_back(std::move(child));
  }
  return found;
}

void forward(int signal) {
  if (program > 0) ::kill(program, signal);
}

// Whether processes were left behind (each named on stderr and ended).
bool endWhatOutlivedTheProgram() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  auto running = runningChildren();
  while (!running.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = runningChildren();
  }
  if (running.empty()) return false;
  for (const auto& child : running) {
    std::fprintf(stderr, "HalvixTestGuard: process %d outlived the test program and was ended: %s\n",
                 static_cast<int>(child.pid), child.command.c_str());
  }
  // Ending one hands its own children to the guard: end those too, a bounded
  // number of generations deep.
  for (int generation = 0; generation < 8 && !running.empty(); ++generation) {
    for (const auto& child : running) ::kill(child.pid, SIGKILL);
    for (const auto& child : running) {
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = runningChildren();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: HalvixTestGuard PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("HalvixTestGuard: PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  const pid_t guard = ::getpid();
  program = ::fork();
  if (program < 0) {
    std::perror("HalvixTestGuard: fork");
    return 2;
  }
  if (program == 0) {
    // A guard killed by CTest's time limit takes the program with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "HalvixTestGuard: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) std::signal(signal, forward);

  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == program) break;
    if (ended < 0 && errno != EINTR) {
      std::perror("HalvixTestGuard: waitpid");
      return 2;
    }
    // Anything else is an adopted process that ended: reaped, nothing more.
  }
  const bool leftSomething = endWhatOutlivedTheProgram();
  if (WIFSIGNALED(status)) {
    // Ends the way the program did, so CTest reports the same signal.
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WEXITSTATUS(status);
  return code != 0 ? code : (leftSomething ? 1 : 0);
}
