#include "tests/support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tests/support/child_end.h"

namespace hx::test {
namespace {

constexpr const char* kServer = "/usr/bin/Xvfb";
constexpr int kStartLimitMs = 20'000;

}  // namespace

XvfbDisplay::XvfbDisplay() : XvfbDisplay(Options{}) {}

XvfbDisplay::XvfbDisplay(Options options) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  const std::string fd = "3";
  std::vector<std::string> argv = {kServer, "-displayfd", fd, "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR",
                                   options.xtest ? "+extension" : "-extension", "XTEST", "+extension", "XFIXES",
                                   "+extension", "DAMAGE", "+extension", "MIT-SHM",
                                   options.screenSaver ? "+extension" : "-extension", "MIT-SCREEN-SAVER"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server writes its display number to descriptor 3 once it listens.
    if (ready[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(ready[1], 3);
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  for (;;) {
    pollfd p{ready[0], POLLIN, 0};
    const int n = poll(&p, 1, kStartLimitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(ready[0]);
  if (number.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  endChild(pid_, SIGTERM, 2'000);
}

void XvfbDisplay::setAsDefault() const { setenv("DISPLAY", name_.c_str(), 1); }

bool XvfbDisplay::available() { return access(kServer, X_OK) == 0; }

}  // namespace hx::test
