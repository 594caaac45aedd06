#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace hx::lockeduse {

// What a locked-use program demands of the process at the other end of a
// socket before it believes a word from it: who it runs as, and that it is
// one of the named programs as installed, owned by root in folders only root
// can change. This takes the place of a code-signing requirement.
struct PeerRequirement {
  enum class User { root, notRoot, any };
  User user = User::root;
  // Absolute paths of the programs the peer may be.
  std::vector<std::filesystem::path> programs;
  // Any program will do: for root peers, which could replace any program of
  // the system anyway (a greeter running the unlock PAM module).
  bool anyProgram = false;
  // Who must own each program and every folder above it; root in every
  // installation (tests pass their own).
  uid_t owner = 0;
  // A root peer cannot be looked at by a process that is not root (its
  // program is hidden). Then it must run in this systemd unit instead, which
  // only root can place a process in.
  std::optional<std::string> systemdUnit;
};

// The peer failed a check, or a check could not be made. what() says which,
// for the log.
class PeerRefused : public Error {
 public:
  using Error::Error;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The peer's program (empty when it was vouched for by its systemd unit).
  std::filesystem::path program;
};

// Checks the peer of the connected Unix socket `fd` against `requirement`:
// its credentials from SO_PEERCRED, then its program from /proc. The pid is
// held through SO_PEERPIDFD, so that a peer that exits while it is checked
// and whose pid goes to another process is refused; where the kernel lacks
// it, the process's start time must stay the same and lie before
// `connectedAt` (CLOCK_BOOTTIME when the connection was made). Throws
// PeerRefused.
PeerCredentials checkPeer(int fd, const PeerRequirement& requirement, std::chrono::nanoseconds connectedAt);

// When process `pid` started, in clock ticks since boot; nothing once it is
// gone.
std::optional<unsigned long long> processStartTicks(pid_t pid);

// Whether `program` and every folder above it are owned by `owner` and
// writable by nobody else, and no link is among them; the reason when not.
std::optional<std::string> installedChainFault(const std::filesystem::path& program, uid_t owner);
// The same for a folder and the folders above it.
std::optional<std::string> folderChainFault(const std::filesystem::path& folder, uid_t owner);

// The real CLOCK_BOOTTIME, to stamp a connection for checkPeer.
std::chrono::nanoseconds bootTimeNow();

}  // namespace hx::lockeduse
