#include "tests/support/host/halvix_host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace hx::test {

std::map<std::string, std::string> privateUserEnvironment(const std::filesystem::path& home) {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
  };
  std::filesystem::create_directories(home);
  // libcrypto: GStreamer's DTLS elements leave OpenSSL state behind when a
  // connection is still shutting down as the process ends (a chat channel
  // open at SIGTERM), and the stack ends in libcrypto's own frames.
  std::ofstream(home / "lsan-suppressions.txt") << "leak:libx265.so\nleak:libgst\nleak:libglib\nleak:libgobject\n"
                                                << "leak:libnice\nleak:libgio\nleak:libsrtp\nleak:libusrsctp\n"
                                                << "leak:libcrypto.so\n";
  env["LSAN_OPTIONS"] = "suppressions=" + (home / "lsan-suppressions.txt").string();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

HostProcess::HostProcess(const std::map<std::string, std::string>& environment, std::vector<std::string> arguments,
                         const std::optional<std::filesystem::path>& errorFile, const std::filesystem::path& program,
                         bool terminal, std::optional<uid_t> user) {
  std::string path = program.empty() ? std::string(HX_HALVIX_HOST) : program.string();
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  int master = -1;
  std::string terminalPath;
  if (terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no terminal");
    terminalPath = ptsname(master);
  } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int error = -1;
  if (errorFile) {
    error = ::open(errorFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (error < 0) throw std::runtime_error("cannot open " + errorFile->string());
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (terminal) {
      // A session of its own, whose controlling terminal the console is.
      setsid();
      const int console = open(terminalPath.c_str(), O_RDWR);
      if (console < 0) _exit(126);
      dup2(console, STDIN_FILENO);
      dup2(console, STDOUT_FILENO);
    } else {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
    }
    if (error >= 0) dup2(error, STDERR_FILENO);
    if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) _exit(125);
    // The host takes its stop signals with sigwait: none starts blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv{path.data()};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (error >= 0) close(error);
  if (terminal) {
    input_ = master;
    output_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
    return;
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

HostProcess::~HostProcess() {
  if (input_ >= 0) close(input_);
  close(output_);
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void HostProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(input_, text.data(), text.size()) != ssize_t(text.size())) {
    throw std::runtime_error("the host's console took no input");
  }
}

void HostProcess::sendKeys(const std::string& keys) {
  if (write(input_, keys.data(), keys.size()) != ssize_t(keys.size())) {
    throw std::runtime_error("the host's console took no input");
  }
}

void HostProcess::closeInput() {
  close(input_);
  input_ = -1;
}

bool HostProcess::readFor(int ms) {
  pollfd p{output_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(output_, buffer, sizeof buffer);
  if (got <= 0) return false;
  buffered_.append(buffer, std::size_t(got));
  return true;
}

std::optional<std::string> HostProcess::nextLine() {
  const std::size_t end = buffered_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  // A terminal ends its lines with a carriage return too.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  printed_.push_back(line);
  return line;
}

std::string HostProcess::waitForLine(const std::regex& pattern) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostAnswerLimitMs);
  for (;;) {
    while (const std::optional<std::string> line = nextLine()) {
      if (std::regex_search(*line, pattern)) return *line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no such line; printed so far: " + printedText());
    if (!readFor(int(left.count()))) throw std::runtime_error("the host's output ended; printed: " + printedText());
  }
}

std::optional<std::string> HostProcess::latestLine(const std::regex& pattern, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::optional<std::string> latest;
  for (;;) {
    while (const std::optional<std::string> line = nextLine()) {
      if (std::regex_search(*line, pattern)) latest = *line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readFor(int(left.count()))) return latest;
  }
}

std::string HostProcess::printedText() const {
  std::string text;
  for (const auto& l : printed_) text += l + "\n";
  return text + buffered_;
}

int HostProcess::wait(int signal) {
  if (signal) kill(pid_, signal);
  int status = 0;
  for (int i = 0; i < kHostAnswerLimitMs / 10 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
  status_ = status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hx::test
