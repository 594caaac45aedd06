#pragma once

// What the server tests talk to it with besides Halvix's own clients: a plain
// TCP socket that can stay silent, stop reading or speak HTTP by hand, and
// the server's certificate files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_server.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx::net::test_peers {

class RawClient {
 public:
  // Connects (blocking; loopback answers at once) to `host`, IPv4 or IPv6.
  // A `receiveBuffer` above zero shrinks the socket's receive buffer first,
  // so that a client that stops reading fills up soon. Nullopt when the
  // connection fails (no IPv6 on this machine, say).
  static std::optional<RawClient> connect(const std::string& host, std::uint16_t port,
                                          int receiveBuffer = 0);
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  void send(std::string_view bytes);
  // Takes what has arrived without waiting; true once the peer has closed
  // (or reset) the connection.
  bool readAvailable();
  const std::string& received() const { return received_; }

  // Runs `loop` until the server has closed this connection; false when it
  // has not within the real-time limit.
  bool waitForClose(EventLoop& loop);
  // Runs `loop` until `text` has arrived.
  bool waitFor(EventLoop& loop, std::string_view text);

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// The response to one request written by hand on a new connection with
// "Connection: close", as read until the server closed.
std::string exchange(EventLoop& loop, std::uint16_t port, std::string_view request);

// A WebSocket opening request for `path`, written by hand.
std::string upgradeRequest(std::string_view path);

// A server certificate of the test authority (or of one nobody trusts) in a
// folder of its own.
struct CertificateFolder {
  explicit CertificateFolder(test::TestCertificate kind = test::TestCertificate::loopback);
  ServerCertificate certificate() const;

  test::TempFolder folder;
  test::TestCertificateFiles files;
};

}  // namespace hx::net::test_peers
