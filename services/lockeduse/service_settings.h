#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace hx {

// Where the locked-use service keeps its sockets and state, and whom it
// takes for its peers: the fixed places of an installation, or, in test
// mode, one temporary folder and the programs, console user, session and
// lock command a test names.
struct ServiceSettings {
  std::filesystem::path socketFolder;
  std::filesystem::path stateDirectory;
  // The unlock PAM module "install" puts into the stacks.
  std::filesystem::path module;
  // Read in order; each must be root's (see LinuxLockedUseSystem). The
  // certification on this machine writes the first.
  std::vector<std::filesystem::path> compatibilityLists;
  // Who must own the peers' programs and the folders above them.
  uid_t programOwner = 0;

  bool testMode = false;
  // Test mode only: the peers' programs (an installation takes the installed
  // host and guard, and the configured screen locker).
  std::filesystem::path hostProgram;
  std::filesystem::path guardProgram;
  std::vector<std::filesystem::path> lockers;
  // The console user, and the audit session taken for every unlock module
  // that runs as a user (an installation reads each one's own).
  std::optional<uid_t> consoleUser;
  std::optional<std::uint32_t> session;
  // Runs to lock the screen (an installation asks logind).
  std::vector<std::string> lockCommand;
  // Whether the stand-in installer of test mode starts installed.
  bool installed = false;

  // The installation's places.
  static ServiceSettings system();

  // Reads a test mode file: a JSON object with "folder" (the sockets go
  // there by service name, the state into "locked-use" inside it), "host"
  // and "guard" (programs), "lockers" (programs), "consoleUser", and
  // optionally "session", "lockCommand" (program and arguments),
  // "compatibilityList", "module" and "installed". The file, the folder and
  // the lock command's program, and every folder above them, must belong to
  // the service's user `serviceUser` and be writable by nobody else, with no
  // link among them. Throws TestModeError naming the file and the reason.
  static ServiceSettings readTestMode(const std::filesystem::path& file, uid_t serviceUser);
};

class TestModeError : public Error {
 public:
  using Error::Error;
};

}  // namespace hx
