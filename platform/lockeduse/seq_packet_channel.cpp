#include "platform/lockeduse/seq_packet_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger socketLog("lockeduse.socket");

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

UniqueFd newSocket() {
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

}  // namespace

std::unique_ptr<SeqPacketChannel> SeqPacketChannel::connect(EventLoop& loop, const std::filesystem::path& path) {
  UniqueFd fd = newSocket();
  const sockaddr_un address = addressOf(path);
  // A Unix socket connects at once or not at all (a full backlog aside,
  // which the service never lets happen).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect to " + path.string());
  }
  return std::make_unique<SeqPacketChannel>(loop, std::move(fd), bootTimeNow());
}

SeqPacketChannel::SeqPacketChannel(EventLoop& loop, UniqueFd socket, std::chrono::nanoseconds connectedAt)
    : loop_(loop), socket_(std::move(socket)), connectedAt_(connectedAt) {}

SeqPacketChannel::~SeqPacketChannel() { close(); }

PeerCredentials SeqPacketChannel::checkPeer(const PeerRequirement& requirement) const {
  if (!socket_) throw PeerRefused("the connection is closed");
  return lockeduse::checkPeer(socket_.get(), requirement, connectedAt_);
}

void SeqPacketChannel::start(std::function<void(ByteView)> onRecord, std::function<void()> onHangUp,
                             std::size_t maxRecord) {
  loop_.checkCurrent();
  onRecord_ = std::move(onRecord);
  onHangUp_ = std::move(onHangUp);
  maxRecord_ = maxRecord;
  buffer_.resize(maxRecord + 1);
  if (socket_) watch_ = loop_.watch(socket_.get(), FdEvents::readable, lifetime_.guard([this](FdEvents) { readable(); }));
}

void SeqPacketChannel::readable() {
  if (!socket_) return;
  const ssize_t n = recv(socket_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    hangUp();
    return;
  }
  // A record of no bytes is how the end of a SOCK_SEQPACKET connection reads.
  if (n == 0) {
    hangUp();
    return;
  }
  if (static_cast<std::size_t>(n) > maxRecord_) {
    socketLog.warning("dropping a connection that sent a record of " + std::to_string(n) + " bytes");
    hangUp();
    return;
  }
  if (onRecord_) onRecord_(ByteView(buffer_.data(), static_cast<std::size_t>(n)));
}

bool SeqPacketChannel::send(ByteView record) {
  if (!socket_) return false;
  const ssize_t n = ::send(socket_.get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(record.size())) return true;
  // Records are small and the peer reads them as they come; one that does
  // not go out now means the peer is gone or stuck.
  watch_.cancel();
  loop_.post(lifetime_.guard([this] { hangUp(); }));
  return false;
}

void SeqPacketChannel::hangUp() {
  if (!socket_) return;
  close();
  if (auto done = std::move(onHangUp_)) done();
}

void SeqPacketChannel::close() {
  watch_.cancel();
  socket_.reset();
}

SeqPacketListener::SeqPacketListener(EventLoop& loop, std::filesystem::path path, PeerRequirement requirement,
                                     OnConnection onConnection)
    : SeqPacketListener(
          loop, std::move(path),
          [requirement = std::move(requirement)](SeqPacketChannel& channel) { return channel.checkPeer(requirement); },
          std::move(onConnection)) {}

SeqPacketListener::SeqPacketListener(EventLoop& loop, std::filesystem::path path, Check check,
                                     OnConnection onConnection)
    : loop_(loop),
      path_(std::move(path)),
      check_(std::move(check)),
      onConnection_(std::move(onConnection)),
      socket_(newSocket()) {
  const sockaddr_un address = addressOf(path_);
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.c_str());
  if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + path_.string());
  }
  if (chmod(path_.c_str(), 0666) != 0 || listen(socket_.get(), 16) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen on " + path_.string());
  }
  watch_ = loop_.watch(socket_.get(), FdEvents::readable, [this](FdEvents) { accept(); });
}

SeqPacketListener::~SeqPacketListener() {
  watch_.cancel();
  socket_.reset();
  unlink(path_.c_str());
}

void SeqPacketListener::accept() {
  UniqueFd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) return;
  auto channel = std::make_unique<SeqPacketChannel>(loop_, std::move(connection), bootTimeNow());
  try {
    auto peer = check_(*channel);
    onConnection_(std::move(channel), std::move(peer));
  } catch (const PeerRefused& e) {
    socketLog.warning("refused a peer on " + path_.string() + ": " + e.what());
  }
}

}  // namespace hx::lockeduse
