#include "tests/platform/net/server_test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hx::net::test_peers {

std::optional<RawClient> RawClient::connect(const std::string& host, std::uint16_t port,
                                            int receiveBuffer) {
  sockaddr_storage address{};
  socklen_t length = 0;
  const bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    length = sizeof v4;
  }
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  RawClient client(fd);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  return client;
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      closed_(other.closed_),
      received_(std::move(other.received_)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawClient::readAvailable() {
  char piece[65536];
  while (!closed_) {
    const ssize_t got = ::recv(fd_, piece, sizeof piece, MSG_DONTWAIT);
    if (got > 0) {
      received_.append(piece, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      closed_ = true;  // an orderly end or a reset
    }
  }
  return closed_;
}

bool RawClient::waitForClose(EventLoop& loop) {
  return loop.runUntil([this] { return readAvailable(); });
}

bool RawClient::waitFor(EventLoop& loop, std::string_view text) {
  return loop.runUntil([this, text] {
    readAvailable();
    return received_.find(text) != std::string::npos;
  });
}

std::string exchange(EventLoop& loop, std::uint16_t port, std::string_view request) {
  auto client = RawClient::connect("127.0.0.1", port);
  if (!client) throw std::runtime_error("cannot connect to the server");
  client->send(request);
  if (!client->waitForClose(loop)) throw std::runtime_error("the server did not close");
  return client->received();
}

std::string upgradeRequest(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

CertificateFolder::CertificateFolder(test::TestCertificate kind)
    : files(test::makeTestCertificates(folder.path(), kind)) {}

ServerCertificate CertificateFolder::certificate() const {
  return ServerCertificate::fromFiles(files.certificate, files.key);
}

}  // namespace hx::net::test_peers
