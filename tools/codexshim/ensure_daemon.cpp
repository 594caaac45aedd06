// Starting or finding the shared app-server, serialised between shims by a
// record lock on the shared lock file.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/unicode_text.h"
#include "host/codex/shared/codex_desktop_launch_augmenter.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "host/codex/shared/detached_spawn.h"
#include "tools/codexshim/shim.h"

namespace hx::shim {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long a shim waits for another one holding the lock before it gives up.
constexpr auto kLockWait = std::chrono::seconds(15);
constexpr auto kReadinessWait = std::chrono::seconds(8);

[[noreturn]] void failWithErrno(int error) { throw std::system_error(error, std::generic_category()); }

// An exclusive record lock on the whole lock file while the guard lives.
class FileLockGuard {
 public:
  explicit FileLockGuard(const fs::path& path) {
    CodexSharedServerPaths::createPrivateDirectory(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) failWithErrno(errno);
    ::fchmod(fd_, 0600);
    const auto deadline = Clock::now() + kLockWait;
    for (;;) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (::fcntl(fd_, F_SETLK, &lock) == 0) return;
      const int error = errno;
      if (error != EACCES && error != EAGAIN && error != EINTR) {
        ::close(fd_);
        failWithErrno(error);
      }
      if (Clock::now() >= deadline) {
        ::close(fd_);
        throw ShimError(4, "Timed out waiting for the shared app-server's lock: " + path.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FileLockGuard() {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &lock);
    ::close(fd_);
  }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  int fd_ = -1;
};

std::int64_t nowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

pid_t parentOf(pid_t pid) {
  const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The process that listens on the socket, from the kernel's record of the
// peer (the process that called listen()).
std::optional<pid_t> listeningProcess(const std::string& socketPath) {
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  std::optional<pid_t> pid;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid()) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// The process to stop for the server on the socket, as the kernel shows it:
// the recorded pid when it is the listener or one of its ancestors (a
// launcher that started it), else the listener itself. A recorded pid that
// is neither may belong to an unrelated process that got the number later,
// and is never signalled.
std::optional<pid_t> serverProcess(const std::optional<CodexSharedServerMetadata>& stored,
                                   const std::string& socketPath) {
  const auto listener = listeningProcess(socketPath);
  if (!listener) return std::nullopt;
  if (stored && stored->pid >= 2) {
    for (pid_t pid = *listener; pid > 1; pid = parentOf(pid)) {
      if (pid == stored->pid) return pid;
    }
  }
  return *listener > 1 ? listener : std::nullopt;
}

// SIGTERM, then SIGKILL once `grace` has passed. A process that leads its own
// group (the detached server does) is signalled with its whole group, so the
// tool processes it started go with it.
void terminateProcess(pid_t pid, double grace) {
  if (!CodexSharedServerPaths::isProcessAlive(pid)) return;
  const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
  ::kill(target, SIGTERM);
  const auto graceEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
  while (Clock::now() < graceEnd) {
    ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our own child
    if (!CodexSharedServerPaths::isProcessAlive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::kill(target, SIGKILL);
  const auto killEnd = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < killEnd) {
    ::waitpid(pid, nullptr, WNOHANG);
    if (!CodexSharedServerPaths::isProcessAlive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Only a socket, or a link (the tool links a long socket path to a short
// one), is removed. Anything else at the path was put there by someone else:
// it is left exactly as it is and nothing is started, since no server could
// listen there anyway.
void removeSocketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode) && !S_ISLNK(info.st_mode)) {
    throw ShimError(
        5, "Another file, not a socket, is at the shared app-server's socket path: " + path);
  }
  ::unlink(path.c_str());
}

// A socket our server just made at the path, owned by us: the only thing
// whose mode the shim may narrow.
bool isOurNewSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

// Starts the server detached, its output appended to the log, which is made
// 0600 before the server can write to it.
pid_t spawnDetached(const std::string& executable, const std::vector<std::string>& arguments,
                    const CodexEnvironment& environment, const fs::path& logPath) {
  CodexSharedServerPaths::createPrivateDirectory(logPath.parent_path());
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) failWithErrno(errno);
  ::fchmod(log, 0600);
  try {
    const pid_t pid = spawnInNewSession(executable, arguments, environment, log);
    ::close(log);
    return pid;
  } catch (...) {
    ::close(log);
    throw;
  }
}

CodexSharedServerMetadata freshRecord(pid_t pid, const std::string& realCLIPath, const std::string& socketPath,
                                      const std::optional<std::string>& pipe) {
  return {pid, realCLIPath, socketPath, pipe.has_value(), pipe, nowMilliseconds(),
          CodexSharedServerMetadata::currentShimVersion};
}

EnsureDaemonResult startServer(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                               const CodexEnvironment& environment, const std::string& socketPath,
                               const fs::path& logPath, const std::optional<std::string>& pipe) {
  CodexSharedServerPaths::createPrivateDirectory(fs::path(socketPath).parent_path());
  const AugmentedLaunch launch = CodexDesktopLaunchAugmenter::augment(realCLIPath, arguments, environment, socketPath);
  const pid_t child = spawnDetached(realCLIPath, launch.arguments, launch.environment, logPath);
  const auto deadline = Clock::now() + kReadinessWait;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      throw ShimError(2, "The shared codex app-server exited early after it started (status " +
                             std::to_string(status) + ")");
    }
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) == 0) {
      if (isOurNewSocket(socketPath)) CodexSharedServerPaths::restrictToOwner(socketPath);
      if (CodexUnixWebSocketClient::probe(socketPath, 0.4)) {
        if (isOurNewSocket(socketPath)) CodexSharedServerPaths::restrictToOwner(socketPath);
        const auto record = freshRecord(child, realCLIPath, socketPath, pipe);
        try {
          CodexSharedServerPaths::writeMetadata(record, environment);
        } catch (const std::exception&) {
          // The server runs; readers then see no record, as for any other.
        }
        return {record, false};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  terminateProcess(child, 1.0);
  throw ShimError(3, "Timed out waiting for the shared codex app-server's socket: " + socketPath);
}

}  // namespace

EnsureDaemonResult ensureDaemon(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                                const CodexEnvironment& environment, bool forDesktopApp) {
  const std::string socketPath = CodexSharedServerPaths::socketURL(environment).string();
  const fs::path logPath = CodexSharedServerPaths::logURL(environment);
  const FileLockGuard lock(CodexSharedServerPaths::lockURL(environment));

  std::optional<std::string> pipe;
  if (const auto it = environment.find("CODEX_APP_TOOLS_PIPE_PATH"); it != environment.end()) {
    const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(it->second);
    if (!trimmed.empty()) pipe = std::string(trimmed);
  }
  const auto stored = CodexSharedServerPaths::readMetadata(environment);

  if (!CodexUnixWebSocketClient::probe(socketPath, CodexUnixWebSocketClient::defaultProbeTimeout)) {
    removeSocketFile(socketPath);
    return startServer(realCLIPath, arguments, environment, socketPath, logPath, pipe);
  }
  if (!(forDesktopApp && pipe)) {
    if (stored) return {*stored, false};
    return {freshRecord(0, realCLIPath, socketPath, pipe), false};
  }
  if (stored && stored->hasDesktopPipe && stored->desktopPipePath == pipe) return {*stored, false};
  // The server was alive a moment ago: not reaching it now is a doubt, and a
  // running turn is never cut off on a doubt.
  if (isServerBusy(socketPath, /*unreachableIsBusy=*/true)) {
    if (stored) return {*stored, true};
    return {freshRecord(0, realCLIPath, socketPath, std::nullopt), true};
  }
  if (const auto server = serverProcess(stored, socketPath)) terminateProcess(*server, 2.5);
  removeSocketFile(socketPath);
  return startServer(realCLIPath, arguments, environment, socketPath, logPath, pipe);
}

}  // namespace hx::shim
