#include "tests/support/lockeduse/fake_locked_use_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "core/base/posix_file.h"

extern char** environ;

namespace hx::test {

std::filesystem::path FakeLockedUseService::program() { return HX_FAKE_LOCKED_USE_SERVICE; }

FakeLockedUseService::FakeLockedUseService(Options options) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args{program().string(), "--socket", options.socket.string(), "--client",
                                std::filesystem::read_symlink("/proc/self/exe").string(), "--script",
                                dumpJson(options.script)};
  if (options.runAs) {
    args.push_back("--run-as");
    args.push_back(std::to_string(*options.runAs));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (error != 0) throw std::runtime_error("cannot start the fake locked-use service");
  const std::string first = nextLine();
  if (first != "ready") throw std::runtime_error("the fake locked-use service said " + first);
}

FakeLockedUseService::~FakeLockedUseService() {
  close(toChild_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  close(fromChild_);
}

std::string FakeLockedUseService::nextLine() {
  if (auto line = lineWithin(30000)) return *line;
  ADD_FAILURE() << "the fake locked-use service said nothing for 30 s";
  return {};
}

std::optional<std::string> FakeLockedUseService::lineWithin(int waitMs) {
  for (;;) {
    if (const auto feed = buffered_.find('\n'); feed != std::string::npos) {
      std::string line = buffered_.substr(0, feed);
      buffered_.erase(0, feed + 1);
      return line;
    }
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) {
      ADD_FAILURE() << "the fake locked-use service ended";
      return std::string();
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void FakeLockedUseService::tell(const std::string& line) {
  const std::string text = line + "\n";
  static_cast<void>(writeAll(toChild_, bytesOf(text)));
}

}  // namespace hx::test
