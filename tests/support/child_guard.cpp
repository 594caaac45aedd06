// Linked into every test program (HalvixChildGuard): a test ends what it
// starts. The program adopts every process it starts, directly or through
// others (a detached server whose parent is gone comes back to it, not to
// init), and when it exits it gives those still running a few seconds to
// finish, then names each one left, ends it and fails the program. ctest
// runs each test case as a program of its own, so the failure names the test
// that left the process behind.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

pid_t guardedProcess = 0;

struct Child {
  pid_t pid = 0;
  bool zombie = false;
  std::string command;
};

// The children of this process, from /proc (the kernel has no call that lists them).
std::vector<Child> children() {
  std::vector<Child> found;
  std::error_code error;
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
    if (parent != guardedProcess) continue;
    Child child{static_cast<pid_t>(std::stol(name)), state == 'Z', {}};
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

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

__attribute__((constructor)) void adoptEveryDescendant() {
  guardedProcess = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Runs after main and after every static object's destructor (those run from
// exit's handlers, before the destructor functions), so fixtures that live for
// the whole program have ended their processes by now.
__attribute__((destructor)) void failWhenAChildOutlivesTheProgram() {
  // A forked child that returns through exit() runs this too: it guards nothing.
  if (::getpid() != guardedProcess) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<Child> running;
  for (;;) {
    running.clear();
    for (auto& child : children()) {
      if (child.zombie) {
        reap(child.pid);
      } else {
        running.push_back(std::move(child));
      }
    }
    if (running.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (running.empty()) return;
  for (const auto& child : running) {
    std::fprintf(stderr, "child guard: process %d outlived the test program and was ended: %s\n",
                 static_cast<int>(child.pid), child.command.c_str());
  }
  // Ending one hands its own children to this process: end those too, a
  // bounded number of generations deep.
  for (int generation = 0; generation < 8 && !running.empty(); ++generation) {
    for (const auto& child : running) ::kill(child.pid, SIGKILL);
    for (const auto& child : running) {
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running.clear();
    for (auto& child : children()) {
      if (child.zombie) {
        reap(child.pid);
      } else {
        running.push_back(std::move(child));
      }
    }
  }
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace
