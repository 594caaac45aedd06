#include "tests/support/json_line_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "tests/support/child_end.h"
#include "tests/support/test_paths.h"

namespace hx::test {

namespace {

// How many times busier than its CPUs can take the machine has been over
// the last minute: 1 when it is not, at most 4.
double loadFactor() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  cpu_set_t usable;
  const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  return std::clamp(load / std::max(cpus, 1), 1.0, 4.0);
}

}  // namespace

JsonLinePeer::JsonLinePeer(std::vector<std::string> argv, int timeoutMs) : timeoutMs_(timeoutMs) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed write, not a killed test
}

JsonLinePeer::~JsonLinePeer() {
  close(toChild_);  // the peer ends when its input does
  close(fromChild_);
  endChild(pid_, 0, 1'000);
}

Json JsonLinePeer::greeting() { return readLine(); }

Json JsonLinePeer::request(const Json& message) {
  const std::string line = message.dump() + "\n";
  if (writeAll(toChild_, bytesOf(line))) throw std::runtime_error("test peer stopped reading");
  return readLine();
}

Json JsonLinePeer::readLine() {
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      const std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return Json::parse(line);
    }
    pollfd p{fromChild_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeoutMs_ * loadFactor()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw std::runtime_error("test peer did not answer in time");
    char chunk[65536];
    const ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("test peer ended without answering");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> nodeScript(const std::string& name) {
  return {"node", (sourceRoot() / "tests" / "support" / name).string()};
}

}  // namespace hx::test
