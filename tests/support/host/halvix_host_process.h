#pragma once

// HalvixHost (the program a person starts) as a child process of a test,
// with its console on pipes, or on a terminal of its own as a person types
// at it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace hx::test {

// How long the host may take to answer anything: a sanitizer build of a
// real peer.
inline constexpr int kHostAnswerLimitMs = 60'000;

// The environment of a user whose home is `home` and who has nothing else:
// private XDG folders under it, a plain PATH, no session bus (libdbus would
// start one for a display, and it would outlive the test), this process's
// sanitizer options, and leak suppressions for the media libraries that keep
// part of what they allocate to the end (tests/support/library_leak_suppressions.cpp).
// Callers add a display, a system bus or a login session as they need.
std::map<std::string, std::string> privateUserEnvironment(const std::filesystem::path& home);

class HostProcess {
 public:
  // Starts HalvixHost (the build's, or `program`) with exactly
  // `environment` and `arguments`; its standard error goes to `errorFile`
  // when given (else the test's own). With `terminal` its console is a
  // pseudo-terminal that is its controlling terminal (its output then
  // echoes what is sent). With `user` (a root test's) it runs as that user
  // and group, in the test's audit session.
  HostProcess(const std::map<std::string, std::string>& environment, std::vector<std::string> arguments = {},
              const std::optional<std::filesystem::path>& errorFile = std::nullopt,
              const std::filesystem::path& program = {}, bool terminal = false,
              std::optional<uid_t> user = std::nullopt);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // One console line.
  void send(const std::string& line);
  // Keys as typed, no newline added ("\x04" is Ctrl-D on a terminal).
  void sendKeys(const std::string& keys);
  void closeInput();

  // The first console line after those already read that matches; throws
  // when none comes in time.
  std::string waitForLine(const std::regex& pattern);
  // The last line matching among those printed within `ms` from now.
  std::optional<std::string> latestLine(const std::regex& pattern, int ms);
  std::string printedText() const;

  // The exit status once the process ended (by itself or after `signal`);
  // 128 + the signal's number when a signal ended it.
  int wait(int signal = 0);

 private:
  // Reads what the host printed within `ms` into whole lines; false once
  // its output ended.
  bool readFor(int ms);
  // The next whole line read so far, kept among the printed ones.
  std::optional<std::string> nextLine();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::vector<std::string> printed_;
  std::optional<int> status_;
};

}  // namespace hx::test
