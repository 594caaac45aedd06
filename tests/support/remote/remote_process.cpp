#include "tests/support/remote/remote_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/base/posix_file.h"

namespace hx::test {

namespace {

constexpr int kControlFd = 3;

}  // namespace

RemoteProcess::RemoteProcess(const std::map<std::string, std::string>& environment,
                             const std::filesystem::path& errorFile, Program program,
                             const std::filesystem::path& programPath,
                             const std::vector<std::string>& extraArguments) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair failed");
  const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (error < 0) throw std::runtime_error("cannot open " + errorFile.string());
  std::vector<std::string> env;
  for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = !programPath.empty()         ? programPath.string()
                     : program == Program::driven ? HX_HALVIX_REMOTE_DRIVEN
                                                  : HX_HALVIX_REMOTE;
  std::vector<std::string> arguments{path};
  if (program == Program::driven)
    arguments.insert(arguments.end(), {"--control-fd", std::to_string(kControlFd)});
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    dup2(ends[1], kControlFd);  // dup2 clears close-on-exec on the copy
    // The programs take their stop signals with sigwait: none starts blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(error);
  close(ends[1]);
  control_ = ends[0];
  signal(SIGPIPE, SIG_IGN);  // a driver that died shows as a failed write
}

RemoteProcess::~RemoteProcess() {
  close(control_);
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Json RemoteProcess::request(const Json& command, int limitMs) {
  const std::string line = command.dump() + "\n";
  if (writeAll(control_, bytesOf(line)))
    throw std::runtime_error("the driver took no command: " + line);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      const std::string answer = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return Json::parse(answer);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{control_, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw std::runtime_error("the driver did not answer in time: " + line);
    char chunk[4096];
    const ssize_t got = read(control_, chunk, sizeof chunk);
    if (got <= 0) throw std::runtime_error("the driver ended without answering: " + line);
    buffered_.append(chunk, std::size_t(got));
  }
}

int RemoteProcess::wait(int signal) {
  if (signal) kill(pid_, signal);
  int status = 0;
  for (int i = 0; i < 6000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
  status_ = status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hx::test
