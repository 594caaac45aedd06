#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace hx::test {

// A PulseAudio server of the test's own, in a folder of its own (its
// XDG_RUNTIME_DIR and HOME): one null sink, 48 kHz mono, is the default
// output, and its monitor the default input, so that what is played comes
// back as what is recorded. Reached only through address(); it never
// touches the machine's or the user's sound.
class PrivateSoundServer {
 public:
  static constexpr const char* kSinkName = "halvix_test";

  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // The value for PULSE_SERVER: "unix:" and the server's socket.
  std::string address() const;
  // Sets PULSE_SERVER for this process and the processes it starts.
  void setAsDefault() const;
  const std::filesystem::path& runtimeFolder() const { return runtime_; }

  // False where PulseAudio is not installed; tests then skip with this reason.
  static bool available();

 private:
  TempFolder folder_;
  std::filesystem::path runtime_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// A sound server address where no server listens.
inline constexpr const char* kNoSoundServer = "unix:/nonexistent/halvix-no-sound-server";

}  // namespace hx::test
