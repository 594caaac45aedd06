#pragma once

// HalvixHost as a child process for tests: its console on pipes, and the
// environment of a user's session with a private home.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace hx::test {

inline constexpr int kHostPeerLimitMs = 60'000;

// The environment of a host with its own home: private XDG folders, no
// display, no login session and no buses unless the caller adds them.
inline std::map<std::string, std::string> hostEnvironment(const std::filesystem::path& home) {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      // No display, no login session, no system bus unless a test adds one.
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
      // Nor a session bus: libdbus would autolaunch one for the display
      // (Qt asks it for a global menu bar), and it would outlive the test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
  };
  if (const char* asan = getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  // The libraries tests/support/library_leak_suppressions.h names: the
  // greeting probes the HEVC encoder, and sessions run GStreamer.
  std::filesystem::create_directories(home);
  std::ofstream(home / "lsan-suppressions.txt")
      << "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libcrypto.so\n"
         "leak:libx265.so\n";
  env["LSAN_OPTIONS"] = "suppressions=" + (home / "lsan-suppressions.txt").string();
  if (const char* ubsan = getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
  return env;
}

// One HalvixHost with its console on pipes and its own home.
class HostProcess {
 public:
  HostProcess(const std::map<std::string, std::string>& environment, std::vector<std::string> arguments = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      char program[] = HX_HALVIX_HOST;
      std::vector<char*> argv{program};
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HostProcess() {
    if (input_ >= 0) close(input_);
    close(output_);
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
  }
  void closeInput() {
    close(input_);
    input_ = -1;
  }

  // The first console line after those already read that matches; throws
  // when none comes in time.
  std::string waitForLine(const std::regex& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostPeerLimitMs);
    for (;;) {
      std::size_t end;
      while ((end = buffered_.find('\n')) != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        printed_.push_back(line);
        if (std::regex_search(line, pattern)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no such line; printed so far: " + printedText());
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("the host's output ended; printed: " + printedText());
      buffered_.append(buffer, std::size_t(got));
    }
  }
  // The last line matching among those printed within `ms` from now.
  std::optional<std::string> latestLine(const std::regex& pattern, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::optional<std::string> latest;
    for (;;) {
      std::size_t end;
      while ((end = buffered_.find('\n')) != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        printed_.push_back(line);
        if (std::regex_search(line, pattern)) latest = line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return latest;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return latest;
      buffered_.append(buffer, std::size_t(got));
    }
  }
  std::string printedText() const {
    std::string text;
    for (const auto& l : printed_) text += l + "\n";
    return text + buffered_;
  }

  // The exit status once the process ended (by itself or after `signal`).
  int wait(int signal = 0) {
    if (signal) kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < kHostPeerLimitMs / 10 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::vector<std::string> printed_;
  std::optional<int> status_;
};

}  // namespace hx::test
