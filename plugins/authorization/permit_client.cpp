#include "plugins/authorization/permit_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hx::pam {
namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return (entry.revents & events) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool askForPermit(const std::string& socket, uid_t serverUID, const lockeduse::PermitRequest& request,
                  std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socket.data(), socket.size());

  const Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!waitFor(fd.get(), POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }

  // The server is the one the root-written module line names, by uid: a
  // socket another user managed to put in its place never grants.
  ucred peer{};
  socklen_t peerLength = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peerLength != sizeof(peer) ||
      peer.uid != serverUID) {
    return false;
  }

  const Bytes record = request.encode();
  if (!waitFor(fd.get(), POLLOUT, deadline)) return false;
  if (::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) return false;

  if (!waitFor(fd.get(), POLLIN, deadline)) return false;
  std::uint8_t answer[2] = {0, 0};
  const ssize_t got = ::recv(fd.get(), answer, sizeof(answer), 0);
  if (got < 0) return false;
  return lockeduse::PermitRequest::allowed(ByteView(answer, static_cast<std::size_t>(got)));
}

}  // namespace hx::pam
