#include "tests/support/xclip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <vector>

namespace hx::test {
namespace {

constexpr const char* kXclip = "/usr/bin/xclip";

// Starts xclip with `args` on `display`, its standard input and output on
// the given descriptors (or /dev/null for -1).
pid_t startXclip(const std::string& display, std::vector<std::string> args, int input, int output) {
  args.insert(args.begin(), kXclip);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string displayEntry = "DISPLAY=" + display;
  char* envp[] = {displayEntry.data(), nullptr};

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(input >= 0 ? input : null, STDIN_FILENO);
    dup2(output >= 0 ? output : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execve(kXclip, argv.data(), envp);
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool xclipAvailable() { return access(kXclip, X_OK) == 0; }

std::string xclipPaste(const std::string& display, const std::string& target) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = startXclip(display, {"-o", "-selection", "clipboard", "-t", target}, -1, out[1]);
  close(out[1]);
  std::string pasted;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      pasted.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  const int status = waitFor(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("xclip -o -t " + target + " failed");
  }
  return pasted;
}

XclipCopy::XclipCopy(const std::string& display, std::string_view data, const std::string& target) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -quiet keeps xclip in the foreground, so it stays this object's child.
  pid_ = startXclip(display, {"-i", "-selection", "clipboard", "-t", target, "-quiet"}, in[0], -1);
  close(in[0]);
  while (!data.empty()) {
    const ssize_t n = write(in[1], data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  close(in[1]);
}

XclipCopy::~XclipCopy() {
  kill(pid_, SIGTERM);
  waitFor(pid_);
}

}  // namespace hx::test
