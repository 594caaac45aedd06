#include "tests/tools/codexshim/shim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/test_paths.h"

namespace hx::test {

std::filesystem::path shimExecutable() { return binaryDir() / "libexec" / "halvix" / "HalvixCodexShim"; }

std::filesystem::path fakeRealCli() { return sourceRoot() / "tests" / "support" / "codex" / "fake_real_cli.mjs"; }

ShimProcess::ShimProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                         int inheritedFd) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{shimExecutable().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (const auto& [key, value] : environment) envp.push_back(key + "=" + value);
  std::vector<char*> argvPointers;
  for (auto& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (auto& e : envp) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (inheritedFd >= 0) ::fcntl(inheritedFd, F_SETFD, 0);
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

ShimProcess::~ShimProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ShimProcess::write(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ShimProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool ShimProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0 || fds[i].fd < 0) continue;
    const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    int& fd = i == 0 ? outFd_ : errFd_;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::optional<std::string> ShimProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = out_.find('\n', outRead_);
    if (end != std::string::npos) {
      std::string line = out_.substr(outRead_, end - outRead_);
      outRead_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return std::nullopt;
    pump(left);
  }
}

int ShimProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
    pump(std::chrono::milliseconds(100));
  }
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10'000);  // the outputs closed; the exit follows at once
  }
}

ShimRun runShim(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                const std::string& input, int inheritedFd) {
  ShimProcess process(arguments, environment, inheritedFd);
  process.write(input);
  process.closeInput();
  ShimRun run;
  run.status = process.wait();
  run.out = process.output();
  run.err = process.errors();
  return run;
}

}  // namespace hx::test
