#include "platform/net/tls_server_stream.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/server_tls.h"
#include "tests/platform/net/server_test_peers.h"

namespace hx::net::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Long enough for a loaded machine; every wait ends by itself.
constexpr auto kPatience = std::chrono::seconds(20);

// A TLS client on a thread of its own with blocking OpenSSL calls, its
// socket's waits bounded, against the stream under test on `io`.
struct ClientOptions {
  int maxVersion = 0;     // 0: any
  int receiveBuffer = 0;  // 0: the system's
};

class Client {
 public:
  explicit Client(std::uint16_t port, ClientOptions options = {}) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (options.receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    context_ = SSL_CTX_new(TLS_client_method());
    if (options.maxVersion) SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
  }

  ~Client() {
    if (thread_.joinable()) thread_.join();
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  SSL* ssl() { return ssl_; }

  // Runs `script` on the client's thread; done() tells when it has returned.
  void run(std::function<void(Client&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      script(*this);
      ERR_clear_error();
      done_ = true;
    });
  }
  bool done() const { return done_; }

  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool write(const std::string& text) {
    std::size_t put = 0;
    return SSL_write_ex(ssl_, text.data(), text.size(), &put) == 1 && put == text.size();
  }
  // What one SSL_read returns: one record's worth at most.
  std::string readOnce(std::size_t most = 65536) {
    std::string text(most, '\0');
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, text.data(), text.size(), &got) != 1) return {};
    text.resize(got);
    return text;
  }
  std::string readAll(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes && i < 1000000; ++i) {
      std::string piece = readOnce();
      if (piece.empty()) break;
      text += piece;
    }
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The server's end: the stream under test on a freshly accepted connection,
// with the server's own TLS context.
struct Server {
  Server() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  TlsServerStream accept() {
    tcp::socket socket(io);
    acceptor.accept(socket);
    return TlsServerStream(std::move(socket), *context);
  }

  // Runs the io_context until `done`, within the patience.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_one_for(std::chrono::milliseconds(20));
      if (io.stopped()) io.restart();
    }
    return true;
  }

  // The server's side of the handshake, run to its end: what it ended with,
  // or nothing when it did not end within the patience.
  std::optional<error_code> handshake(TlsServerStream& stream) {
    std::optional<error_code> handshaken;
    stream.async_handshake(asio::ssl::stream_base::server, [&](error_code ec) { handshaken = ec; });
    if (!runUntil([&] { return handshaken.has_value(); })) return std::nullopt;
    return handshaken;
  }

  test_peers::CertificateFolder certificates;
  std::shared_ptr<asio::ssl::context> context = makeServerTlsContext(certificates.certificate());
  asio::io_context io;
  tcp::acceptor acceptor;
};

TEST(TlsServerStream, HandshakesAtTls12OrLaterAndCarriesDataBothWays) {
  struct Case {
    const char* name;
    int clientMax;
    bool agrees;
  };
  const Case cases[] = {{"any version", 0, true},
                        {"TLS 1.2 at most", TLS1_2_VERSION, true},
                        {"TLS 1.1 at most", TLS1_1_VERSION, false}};
  for (const auto& c : cases) {
    Server server;
    Client client(server.port(), {.maxVersion = c.clientMax});
    ASSERT_TRUE(client.connected()) << c.name;
    TlsServerStream stream = server.accept();
    std::string heard;
    client.run([&](Client& self) {
      if (!self.handshake() || !self.write("hello")) return;
      heard = self.readOnce();
    });
    std::optional<error_code> handshaken;
    stream.async_handshake(asio::ssl::stream_base::server,
                           [&](error_code ec) { handshaken = ec; });
    ASSERT_TRUE(server.runUntil([&] { return handshaken.has_value(); })) << c.name;
    if (!c.agrees) {
      EXPECT_TRUE(*handshaken) << c.name << ": a version under 1.2 was accepted";
      stream.socket().close();
      ASSERT_TRUE(server.runUntil([&] { return client.done(); })) << c.name;
      continue;
    }
    ASSERT_FALSE(*handshaken) << c.name << ": " << handshaken->message();
    EXPECT_GE(SSL_version(stream.native_handle()), TLS1_2_VERSION) << c.name;

    std::array<char, 64> in{};
    std::optional<std::size_t> got;
    stream.async_read_some(asio::buffer(in), [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      got = n;
    });
    ASSERT_TRUE(server.runUntil([&] { return got.has_value(); })) << c.name;
    EXPECT_EQ(std::string(in.data(), *got), "hello") << c.name;

    // A frame's header and its payload, as a WebSocket writes them: one
    // record, so the client's single read takes both.
    const std::string header = "[2]";
    const std::string payload = "world";
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(payload)};
    std::optional<std::size_t> put;
    stream.async_write_some(pieces, [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      put = n;
    });
    ASSERT_TRUE(server.runUntil([&] { return put.has_value() && client.done(); })) << c.name;
    EXPECT_EQ(*put, header.size() + payload.size()) << c.name;
    EXPECT_EQ(heard, "[2]world") << c.name;
  }
}

TEST(TlsServerStream, ALargeWriteWaitsForAPeerThatReadsLateAndArrivesWhole) {
  Server server;
  Client client(server.port(), {.receiveBuffer = 16384});
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  std::string sent(8u << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  std::atomic<bool> startReading{false};
  std::string received;
  client.run([&](Client& self) {
    if (!self.handshake()) return;
    for (int i = 0; i < 1000 && !startReading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    received = self.readAll(sent.size());
  });
  const auto handshaken = server.handshake(stream);
  ASSERT_TRUE(handshaken.has_value());
  ASSERT_FALSE(*handshaken) << handshaken->message();

  std::optional<std::size_t> written;
  asio::async_write(stream, asio::buffer(sent), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    written = n;
  });
  // Nobody reads: the socket's buffers fill and the write waits on them.
  for (int i = 0; i < 20; ++i) server.io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(written.has_value()) << "8 MiB fitted into the socket's buffers";
  startReading = true;
  ASSERT_TRUE(server.runUntil([&] { return written.has_value() && client.done(); }));
  EXPECT_EQ(*written, sent.size());
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size()
                                << " bytes, or other bytes";
}

TEST(TlsServerStream, EndsAReadCleanlyOnClosureAndAsTruncatedWhenCutMidRecord) {
  struct Case {
    const char* name;
    std::function<void(Client&)> ending;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", [](Client& self) { SSL_shutdown(self.ssl()); }, asio::error::eof},
      {"cut inside a record",
       [](Client& self) {
         // An application-data record announcing 100 bytes, then 10 of them.
         const std::string partial = std::string("\x17\x03\x03\x00\x64", 5) + std::string(10, 'x');
         (void)!::send(self.fd(), partial.data(), partial.size(), MSG_NOSIGNAL);
         shutdown(self.fd(), SHUT_WR);
       },
       asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    Server server;
    Client client(server.port());
    ASSERT_TRUE(client.connected()) << c.name;
    TlsServerStream stream = server.accept();
    client.run([&](Client& self) {
      if (!self.handshake()) return;
      c.ending(self);
    });
    const auto handshaken = server.handshake(stream);
    ASSERT_TRUE(handshaken.has_value()) << c.name;
    ASSERT_FALSE(*handshaken) << c.name << ": " << handshaken->message();
    std::array<char, 256> in{};
    std::optional<error_code> ended;
    stream.async_read_some(asio::buffer(in), [&](error_code ec, std::size_t n) {
      EXPECT_EQ(n, 0u);
      ended = ec;
    });
    ASSERT_TRUE(server.runUntil([&] { return ended.has_value(); })) << c.name;
    EXPECT_EQ(*ended, c.expected) << c.name << ": " << ended->message();
    // A close_notify back, if the session still stands, and nothing hangs.
    std::optional<error_code> shut;
    stream.async_shutdown([&](error_code ec) { shut = ec; });
    ASSERT_TRUE(server.runUntil([&] { return shut.has_value() && client.done(); })) << c.name;
  }
}

TEST(TlsServerStream, AHandshakeNeverFinishedWaitsUntilItsOwnerClosesTheSocket) {
  Server server;
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  // The start of a ClientHello, then silence.
  const std::string partial("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  ASSERT_EQ(::send(client.fd(), partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  std::optional<error_code> handshaken;
  stream.async_handshake(asio::ssl::stream_base::server, [&](error_code ec) { handshaken = ec; });
  for (int i = 0; i < 20; ++i) server.io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(handshaken.has_value());
  // What the server's handshake time-out does.
  beast_close_socket(stream);
  ASSERT_TRUE(server.runUntil([&] { return handshaken.has_value(); }));
  EXPECT_EQ(*handshaken, asio::error::operation_aborted) << handshaken->message();
  // No close_notify for a session that never was.
  std::optional<error_code> shut;
  stream.async_shutdown([&](error_code ec) { shut = ec; });
  ASSERT_TRUE(server.runUntil([&] { return shut.has_value(); }));
  EXPECT_FALSE(*shut) << shut->message();
}


TEST(TlsServerStream, ATeardownSendsCloseNotifyAndEndsOnceThePeerHasClosed) {
  Server server;
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  std::atomic<bool> tornDown{false};
  int lastError = 0;
  client.run([&](Client& self) {
    if (!self.handshake()) return;
    // Sent after the end: read and dropped, not answered with a reset.
    self.write(std::string(100000, 'z'));
    char byte = 0;
    std::size_t got = 0;
    lastError = SSL_read_ex(self.ssl(), &byte, 1, &got) == 1 ? 0 : SSL_get_error(self.ssl(), 0);
    for (int i = 0; i < 1000 && !tornDown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shutdown(self.fd(), SHUT_WR);
  });
  const auto handshaken = server.handshake(stream);
  ASSERT_TRUE(handshaken.has_value());
  ASSERT_FALSE(*handshaken) << handshaken->message();
  std::optional<error_code> ended;
  async_teardown(boost::beast::role_type::server, stream, [&](error_code ec) { ended = ec; });
  EXPECT_FALSE(ended.has_value()) << "completed inside the call";
  for (int i = 0; i < 20; ++i) server.io.run_one_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ended.has_value()) << "ended before the peer closed";
  tornDown = true;
  ASSERT_TRUE(server.runUntil([&] { return ended.has_value() && client.done(); }));
  EXPECT_FALSE(*ended) << ended->message();
  EXPECT_EQ(lastError, SSL_ERROR_ZERO_RETURN) << "the client saw no close_notify";
  EXPECT_FALSE(stream.socket().is_open());
}

// Writes `pieces` one after the other, each started from the last one's
// completion as a WebSocket's queue does; `completed` counts them.
void writeChained(TlsServerStream& stream, const std::vector<std::string>& pieces, std::size_t next,
                  std::size_t& completed, std::optional<error_code>& failed) {
  if (next == pieces.size()) return;
  asio::async_write(stream, asio::buffer(pieces[next]),
                    [&stream, &pieces, next, &completed, &failed](error_code ec, std::size_t) {
                      if (ec) {
                        failed = ec;
                        return;
                      }
                      ++completed;
                      writeChained(stream, pieces, next + 1, completed, failed);
                    });
}

std::vector<std::string> numberedPieces(std::size_t count, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    std::string piece = "<" + std::to_string(i) + ">";
    piece.resize(size, static_cast<char>('a' + i % 26));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TEST(TlsServerStream, WritesOfOneBurstGoOutJoinedInOrderAndLeaveNothingBehind) {
  Server server;
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  const auto pieces = numberedPieces(40, 100);
  std::string expected;
  for (const auto& piece : pieces) expected += piece;
  std::vector<std::string> reads;
  client.run([&](Client& self) {
    if (!self.handshake()) return;
    std::size_t got = 0;
    for (int i = 0; i < 100 && got < expected.size(); ++i) {
      reads.push_back(self.readOnce());
      if (reads.back().empty()) break;
      got += reads.back().size();
    }
  });
  const auto handshaken = server.handshake(stream);
  ASSERT_TRUE(handshaken.has_value());
  ASSERT_FALSE(*handshaken) << handshaken->message();
  EXPECT_FALSE(stream.holdsOutbox());

  std::size_t completed = 0;
  std::optional<error_code> failed;
  writeChained(stream, pieces, 0, completed, failed);
  ASSERT_TRUE(server.runUntil([&] { return completed == pieces.size() || failed; }));
  ASSERT_FALSE(failed) << failed->message();
  EXPECT_EQ(stream.waitingBytes(), expected.size()) << "a write went out before the burst ended";
  ASSERT_TRUE(server.runUntil([&] { return client.done(); }));
  std::string received;
  for (const auto& read : reads) received += read;
  EXPECT_EQ(received, expected);
  // 4000 bytes fit one record: one read took them all.
  EXPECT_EQ(reads.size(), 1u);
  EXPECT_FALSE(stream.holdsOutbox()) << "an idle stream kept its outbox";
}

TEST(TlsServerStream, AJoinedBacklogStaysBoundedForAPeerThatDoesNotReadAndArrivesWhole) {
  Server server;
  Client client(server.port(), {.receiveBuffer = 16384});
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  // 8 MiB in 4 KiB writes: more than the socket's buffers take.
  const auto pieces = numberedPieces(2048, 4096);
  std::string expected;
  for (const auto& piece : pieces) expected += piece;
  std::atomic<bool> startReading{false};
  std::string received;
  client.run([&](Client& self) {
    if (!self.handshake()) return;
    for (int i = 0; i < 1000 && !startReading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    received = self.readAll(expected.size());
  });
  const auto handshaken = server.handshake(stream);
  ASSERT_TRUE(handshaken.has_value());
  ASSERT_FALSE(*handshaken) << handshaken->message();

  std::size_t completed = 0;
  std::optional<error_code> failed;
  writeChained(stream, pieces, 0, completed, failed);
  for (int i = 0; i < 2000; ++i) server.io.run_one_for(std::chrono::milliseconds(1));
  EXPECT_LT(completed, pieces.size()) << "every write completed for a peer that reads nothing";
  EXPECT_LE(stream.waitingBytes(), TlsServerStream::kOutboxBytes);
  startReading = true;
  ASSERT_TRUE(server.runUntil([&] { return (completed == pieces.size() || failed) && client.done(); }));
  ASSERT_FALSE(failed) << failed->message();
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size()
                                    << " bytes, or other bytes";
  EXPECT_FALSE(stream.holdsOutbox());
}

TEST(TlsServerStream, ATeardownSendsWhatWaitsInTheOutboxBeforeCloseNotify) {
  Server server;
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  TlsServerStream stream = server.accept();
  const std::string last = "the last message";
  std::string heard;
  int lastError = 0;
  client.run([&](Client& self) {
    if (!self.handshake()) return;
    heard = self.readOnce();
    char byte = 0;
    std::size_t got = 0;
    lastError = SSL_read_ex(self.ssl(), &byte, 1, &got) == 1 ? 0 : SSL_get_error(self.ssl(), 0);
    shutdown(self.fd(), SHUT_WR);
  });
  const auto handshaken = server.handshake(stream);
  ASSERT_TRUE(handshaken.has_value());
  ASSERT_FALSE(*handshaken) << handshaken->message();
  std::optional<error_code> ended;
  stream.async_write_some(asio::buffer(last), [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec) << ec.message();
    // Still in the outbox: the end must send it first.
    EXPECT_GT(stream.waitingBytes(), 0u);
    async_teardown(boost::beast::role_type::server, stream, [&](error_code shut) { ended = shut; });
  });
  ASSERT_TRUE(server.runUntil([&] { return ended.has_value() && client.done(); }));
  EXPECT_FALSE(*ended) << ended->message();
  EXPECT_EQ(heard, last);
  EXPECT_EQ(lastError, SSL_ERROR_ZERO_RETURN) << "the client saw no close_notify";
}

}  // namespace
}  // namespace hx::net::detail
