#pragma once

// The built shim run as a test runs it: its own environment, pipes for its
// three standard streams, and optionally one more descriptor handed down to
// see whether anything it starts keeps it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hx::test {

std::filesystem::path shimExecutable();
std::filesystem::path fakeRealCli();

class ShimProcess {
 public:
  ShimProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
              int inheritedFd = -1);
  ~ShimProcess();
  ShimProcess(const ShimProcess&) = delete;
  ShimProcess& operator=(const ShimProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& text);
  void closeInput();
  // The next line of standard output without its line feed; nothing at its
  // end or when `timeout` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit (reading what is left of both outputs) and gives the
  // exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::size_t outRead_ = 0;
  std::string err_;
  std::optional<int> status_;
};

struct ShimRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the shim to its end with `input` on its standard input.
ShimRun runShim(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                const std::string& input = "", int inheritedFd = -1);

}  // namespace hx::test
