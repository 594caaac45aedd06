#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/codec/json_codec.h"

namespace hx::test {

// The scripted locked-use service (fake_locked_use_service_main.cpp) as a
// child process of the test, listening at `socket`. The test reads what it
// saw and steers it line by line.
class FakeLockedUseService {
 public:
  struct Options {
    std::filesystem::path socket;
    // Operation -> list of responses (see the program's description).
    Json script = Json::object();
    // Drops to this user before it listens.
    std::optional<uid_t> runAs;
  };

  explicit FakeLockedUseService(Options options);
  ~FakeLockedUseService();
  FakeLockedUseService(const FakeLockedUseService&) = delete;
  FakeLockedUseService& operator=(const FakeLockedUseService&) = delete;

  // The next line it printed; fails the test after 30 s without one.
  std::string nextLine();
  // The next line if one arrives within `waitMs`; nothing otherwise (no
  // failure recorded), so a caller can run its loop between tries.
  std::optional<std::string> lineWithin(int waitMs);
  // Sends a control line ("release", "hangup").
  void tell(const std::string& line);

  // The fake's program, built beside the tests.
  static std::filesystem::path program();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
};

}  // namespace hx::test
