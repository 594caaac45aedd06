#include "platform/runtime/instance_show_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hx::InstanceShowRequest {
namespace {

constexpr char kShown = 'S';
constexpr char kNoWindow = 'N';
// Requests taken at one readiness; more wait for the next.
constexpr int kMostAtOnce = 16;

std::string socketName(const std::string& lockFileName) { return lockFileName + ".show"; }

// The socket's address through the opened folder, so that neither a long
// folder path nor a link swapped in for the folder changes where it is.
sockaddr_un addressIn(const Folder& folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + name;
  if (path.size() >= sizeof address.sun_path) {
    throw FileError("cannot name the socket", folder.path() / name, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool fromThisUser(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

}  // namespace

Answer ask(const std::filesystem::path& folder, const std::string& lockFileName,
           std::chrono::milliseconds limit) {
  try {
    const Folder opened = Folder::open(folder);
    struct stat info {};
    if (fstat(opened.fd(), &info) != 0 || info.st_uid != getuid()) return Answer::none;
    const sockaddr_un address = addressIn(opened, socketName(lockFileName));
    UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return Answer::none;
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
      return Answer::none;
    }
    if (!fromThisUser(connection.get())) return Answer::none;
    pollfd ready{connection.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Answer::none;
      const int n = poll(&ready, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return Answer::none;
    }
    char answer = 0;
    if (read(connection.get(), &answer, 1) != 1) return Answer::none;
    return answer == kShown ? Answer::shown : answer == kNoWindow ? Answer::noWindow : Answer::none;
  } catch (const FileError&) {
    return Answer::none;
  }
}

Listener::Listener(const std::filesystem::path& folder, const std::string& lockFileName)
    : folder_(Folder::open(folder)), name_(socketName(lockFileName)) {
  const sockaddr_un address = addressIn(folder_, name_);
  const auto path = folder / name_;
  if (unlinkat(folder_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT) {
    throw FileError("cannot replace the socket", path, errno);
  }
  socket_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) throw FileError("cannot make the socket", path, errno);
  if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw FileError("cannot bind the socket", path, errno);
  }
  // Only the user reaches it: the folder is theirs, the socket too, and each
  // request's sender is checked besides. (The process's umask is left alone:
  // other threads make files meanwhile.)
  if (fchmodat(folder_.fd(), name_.c_str(), 0600, 0) != 0) {
    throw FileError("cannot close the socket to others", path, errno);
  }
  if (listen(socket_.get(), kMostAtOnce) != 0)
    throw FileError("cannot listen on the socket", path, errno);
}

Listener::~Listener() {
  socket_.reset();
  unlinkat(folder_.fd(), name_.c_str(), 0);
}

int Listener::answerWaiting(const std::function<bool()>& show) {
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < kMostAtOnce; ++i) {
    UniqueFd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) break;
    if (fromThisUser(connection.get())) waiting.push_back(std::move(connection));
  }
  if (waiting.empty()) return 0;
  const char answer = show() ? kShown : kNoWindow;
  for (const UniqueFd& connection : waiting) {
    // The asking copy waits for this byte; one that has gone is no matter.
    (void)send(connection.get(), &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return static_cast<int>(waiting.size());
}

}  // namespace hx::InstanceShowRequest
