#pragma once

// HalvixRemote as a child process of a test: the test driver
// HalvixRemoteDriven with its commands on a socket at descriptor 3, or the
// shipped HalvixRemote itself.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx::test {

class RemoteProcess {
 public:
  enum class Program { driven, shipped };

  // Starts the program (the build's, or `path`) with exactly `environment`
  // and `arguments` after its own; its standard error (the log) is appended
  // to `errorFile`.
  RemoteProcess(const std::map<std::string, std::string>& environment,
                const std::filesystem::path& errorFile, Program program = Program::driven,
                const std::filesystem::path& path = {},
                const std::vector<std::string>& arguments = {});
  ~RemoteProcess();
  RemoteProcess(const RemoteProcess&) = delete;
  RemoteProcess& operator=(const RemoteProcess&) = delete;

  pid_t pid() const { return pid_; }

  // One command of the driver and its answer; throws when none comes within
  // `limitMs` or the driver ended.
  Json request(const Json& command, int limitMs = 60'000);

  // The exit status once the process ended (by itself or after `signal`);
  // 128 + the signal's number when a signal ended it.
  int wait(int signal = 0);

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace hx::test
