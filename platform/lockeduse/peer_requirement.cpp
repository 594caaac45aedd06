#include "platform/lockeduse/peer_requirement.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/base/posix_file.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace hx::lockeduse {
namespace {

std::string systemReason(int error) { return std::strerror(error); }

const char* describe(PeerRequirement::User user) {
  switch (user) {
    case PeerRequirement::User::root:
      return "root";
    case PeerRequirement::User::notRoot:
      return "not root";
    case PeerRequirement::User::any:
      break;
  }
  return "any user";
}

bool userAllowed(PeerRequirement::User user, uid_t uid) {
  switch (user) {
    case PeerRequirement::User::root:
      return uid == 0;
    case PeerRequirement::User::notRoot:
      return uid != 0;
    case PeerRequirement::User::any:
      break;
  }
  return true;
}

// The pid a pidfd stands for now, from its fdinfo; -1 once the process is gone.
std::optional<long> pidOfPidfd(int pidfd) {
  const auto info = readWholeFile("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!info) return std::nullopt;
  const auto at = info->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stol(info->substr(at + 5));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool pidfdAlive(int pidfd, pid_t pid) {
  // Signal 0 tests for the process; a peer of another user that we may not
  // signal is alive too (EPERM), one that is gone gives ESRCH.
  if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != EPERM) return false;
  return pidOfPidfd(pidfd) == pid;
}

std::optional<std::filesystem::path> programOf(pid_t pid, int& error) {
  std::error_code code;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", code);
  if (code) {
    error = code.value();
    return std::nullopt;
  }
  return target;
}

// The systemd unit whose cgroup holds the process (cgroup v2 line "0::").
std::optional<std::string> unitOf(pid_t pid) {
  const auto groups = readWholeFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (!groups) return std::nullopt;
  std::size_t start = 0;
  while (start < groups->size()) {
    auto end = groups->find('\n', start);
    if (end == std::string::npos) end = groups->size();
    const std::string line = groups->substr(start, end - start);
    if (line.rfind("0::/system.slice/", 0) == 0) {
      const std::string path = line.substr(3);
      return path.substr(path.rfind('/') + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds bootTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

// Checks `at` and every folder above it; `file` asks for a regular file at
// the end, else a folder.
std::optional<std::string> chainFault(const std::filesystem::path& start, uid_t owner, bool file) {
  if (!start.is_absolute()) return start.string() + " is not an absolute path";
  bool first = true;
  for (std::filesystem::path at = start;; at = at.parent_path()) {
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0) return "cannot inspect " + at.string() + ": " + systemReason(errno);
    if (S_ISLNK(st.st_mode)) return at.string() + " is a link";
    if (first && file && !S_ISREG(st.st_mode)) return at.string() + " is not a regular file";
    if ((!first || !file) && !S_ISDIR(st.st_mode)) return at.string() + " is not a folder";
    if (st.st_uid != owner) return at.string() + " is owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return at.string() + " is writable by others";
    first = false;
    if (at == at.root_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> installedChainFault(const std::filesystem::path& program, uid_t owner) {
  return chainFault(program, owner, true);
}

std::optional<std::string> folderChainFault(const std::filesystem::path& folder, uid_t owner) {
  return chainFault(folder, owner, false);
}

PeerCredentials checkPeer(int fd, const PeerRequirement& requirement, std::chrono::nanoseconds connectedAt) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.pid <= 0) {
    throw PeerRefused("no peer credentials: " + systemReason(errno));
  }
  const std::string who = "peer pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
  if (!userAllowed(requirement.user, cred.uid)) {
    throw PeerRefused(who + " must run as " + describe(requirement.user));
  }

  int rawPidfd = -1;
  socklen_t pidfdLength = sizeof rawPidfd;
  UniqueFd pidfd;
  std::optional<unsigned long long> startedAt;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &pidfdLength) == 0) {
    pidfd.reset(rawPidfd);
    if (!pidfdAlive(pidfd.get(), cred.pid)) throw PeerRefused(who + " has exited");
  } else if (errno == ESRCH) {
    throw PeerRefused(who + " has exited");
  } else if (errno == ENOPROTOOPT || errno == EINVAL) {
    startedAt = processStartTicks(cred.pid);
    if (!startedAt) throw PeerRefused(who + ": cannot read its start time");
  } else {
    throw PeerRefused(who + ": cannot hold its process: " + systemReason(errno));
  }

  PeerCredentials out{cred.pid, cred.uid, cred.gid, {}};
  int error = 0;
  if (auto program = programOf(cred.pid, error)) {
    out.program = std::move(*program);
    bool listed = requirement.anyProgram;
    for (const auto& allowed : requirement.programs) {
      std::error_code code;
      const auto canonical = std::filesystem::weakly_canonical(allowed, code);
      if (!code && canonical == out.program) listed = true;
    }
    if (!listed) throw PeerRefused(who + " runs " + out.program.string() + ", which is not an allowed program");
    if (auto fault = requirement.anyProgram ? std::nullopt : installedChainFault(out.program, requirement.owner)) {
      throw PeerRefused(who + " is not installed: " + *fault);
    }
  } else if ((error == EACCES || error == EPERM) && cred.uid == 0 && geteuid() != 0 && requirement.systemdUnit) {
    // Only root can put a process into a system unit's control group.
    if (unitOf(cred.pid) != requirement.systemdUnit) {
      throw PeerRefused(who + " does not run in " + *requirement.systemdUnit);
    }
  } else {
    throw PeerRefused(who + ": cannot read its program: " + systemReason(error));
  }

  if (pidfd) {
    if (!pidfdAlive(pidfd.get(), cred.pid)) throw PeerRefused(who + " exited while it was checked");
  } else {
    const auto tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / sysconf(_SC_CLK_TCK);
    if (processStartTicks(cred.pid) != startedAt) throw PeerRefused(who + " exited while it was checked");
    if (static_cast<long long>(*startedAt) * tick > connectedAt) {
      throw PeerRefused(who + " started after the connection was made");
    }
  }
  return out;
}

// Field 22 of the stat line, counted after the command name, which may hold
// spaces and ")".
std::optional<unsigned long long> processStartTicks(pid_t pid) {
  const auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // Field 3 (state) follows the name; field 22 is 19 fields further on.
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  try {
    return std::stoull(stat->substr(at + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace hx::lockeduse
