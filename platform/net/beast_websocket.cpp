// The WebSocket client over Boost.Beast, on the event loop's own io_context.
// Everything here runs on the loop's thread: handlers of Asio operations, the
// owner's calls and the owner's callbacks.

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "core/codec/url.h"
#include "platform/net/tls_peer.h"
#include "platform/net/websocket.h"
#include "platform/runtime/asio_access.h"

namespace hx::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long close() may take from the owner's call: the messages already
// queued, the close frame and the peer's answer; after that the TCP
// connection is simply cut.
constexpr std::chrono::seconds kCloseGrace{2};
// Bytes taken from the socket per read while a message comes in.
constexpr std::size_t kReadPiece = 65536;

struct WebSocketAddress {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
  bool isIpLiteral = false;
};

std::optional<WebSocketAddress> parseWebSocketAddress(const std::string& url) {
  const auto parsed = Url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty() || parsed->user || parsed->password) {
    return std::nullopt;
  }
  WebSocketAddress address;
  address.host = *parsed->host;
  if (parsed->scheme == "wss") {
    address.secure = true;
  } else if (parsed->scheme != "ws" ||
             (address.host != "127.0.0.1" && address.host != "localhost")) {
    return std::nullopt;  // plain WebSocket only where nothing leaves the machine
  }
  address.port = parsed->port && !parsed->port->empty() ? *parsed->port
                                                        : (address.secure ? "443" : "80");
  const bool ipv6 = address.host.find(':') != std::string::npos;
  address.hostHeader = ipv6 ? "[" + address.host + "]" : address.host;
  if (parsed->port && !parsed->port->empty()) address.hostHeader += ":" + *parsed->port;
  address.target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) address.target += "?" + *parsed->query;
  error_code ec;
  asio::ip::make_address(address.host, ec);
  address.isIpLiteral = !ec;
  return address;
}

std::string describe(std::string_view step, const error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// The owner-facing half and the Asio half are separate objects: the owner may
// drop its handle at any time, while operations in flight keep the connection
// alive until their handlers have run.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void send(Bytes message, bool text, std::function<void(bool)> done) = 0;
  virtual void ping(std::function<void(bool)> answered) = 0;
  virtual void close(std::uint16_t code) = 0;
  // The owner is gone: end everything and call nothing back.
  virtual void abandon() = 0;

  WebSocket* owner = nullptr;
};

template <class Stream>
class StreamConnection final : public Connection {
  static constexpr bool kSecure = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  StreamConnection(asio::io_context& io, WebSocketAddress address, const WebSocketOptions& options,
                   std::shared_ptr<ssl::context> tls, WebSocketHeaders headers)
      : io_(io),
        address_(std::move(address)),
        headers_(std::move(headers)),
        maxMessageBytes_(options.maxMessageBytes),
        openTimeout_(options.openTimeout),
        tls_(std::move(tls)),
        resolver_(io),
        ws_(makeStream(io, tls_.get())),
        openTimer_(io),
        closeTimer_(io) {}

  void start() override {
    auto self = shared();
    openTimer_.expires_after(openTimeout_);
    openTimer_.async_wait([self](error_code ec) {
      if (!ec && self->phase_ == Phase::opening) self->end("opening timed out");
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [self](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->end(describe("name look-up", ec));
                              self->connect(std::move(results));
                            });
  }

  void send(Bytes message, bool text, std::function<void(bool)> done) override {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return refuse(std::move(done));
    writes_.push_back({std::move(message), text, std::move(done)});
    if (phase_ == Phase::open && !writing_) writeNext();
  }

  void ping(std::function<void(bool)> answered) override {
    if (phase_ != Phase::open) return refuse(std::move(answered));
    const std::uint64_t id = nextPing_++;
    pings_.emplace(id, std::move(answered));
    pingQueue_.push_back(id);
    if (!controlWriting_) pingNext();
  }

  void close(std::uint16_t code) override { closeWith(code, "closed with code " + std::to_string(code)); }

  // An open connection writes what is queued first, then the close frame;
  // the owner hears onClose once the queue is written, without waiting for
  // the peer's answer. The grace bounds it all: a peer that reads nothing
  // gets its connection cut, and the writes left over fail.
  void closeWith(std::uint16_t code, std::string why) {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return;
    if (phase_ != Phase::open) return end(std::move(why));
    phase_ = Phase::closing;
    closeCode_ = code;
    closeWhy_ = std::move(why);
    auto self = shared();
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([self](error_code ec) {
      if (ec) return;
      if (self->phase_ == Phase::closing) return self->end(self->closeWhy_);
      self->cut();
    });
    continueWriting();
  }

  // The owner is gone, and nothing of its own is called any more. A
  // connection it had closed goes on with the close (its queue, the close
  // frame) within the grace; any other is cut now.
  void abandon() override {
    owner = nullptr;
    for (auto& write : writes_) write.done = nullptr;
    inFlight_.done = nullptr;
    pings_.clear();
    pingQueue_.clear();
    if (phase_ == Phase::opening || phase_ == Phase::open) {
      writes_.clear();
      phase_ = Phase::ended;
      cut();
    }
  }

 private:
  // closing: close() was called on an open connection and its queue is
  // still being written.
  enum class Phase { opening, open, closing, ended };

  static websocket::stream<Stream> makeStream(asio::io_context& io, ssl::context* tls) {
    if constexpr (kSecure) {
      return websocket::stream<Stream>(io, *tls);
    } else {
      static_cast<void>(tls);
      return websocket::stream<Stream>(io);
    }
  }

  // Answers false from the loop, unless the owner has gone by then.
  void refuse(std::function<void(bool)> callback) {
    asio::post(io_, [self = shared(), callback = std::move(callback)] {
      if (self->owner && callback) callback(false);
    });
  }

  std::shared_ptr<StreamConnection> shared() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }

  void connect(tcp::resolver::results_type results) {
    auto self = shared();
    beast::get_lowest_layer(ws_).async_connect(
        results, [self](error_code ec, const tcp::endpoint&) {
          if (ec) return self->end(describe("connection", ec));
          if constexpr (kSecure) {
            self->secure();
          } else {
            self->upgrade();
          }
        });
  }

  void secure() {
    if constexpr (kSecure) {
      if (!detail::expectPeerName(ws_.next_layer().native_handle(), address_.host,
                                  address_.isIpLiteral)) {
        return end("the address's name cannot be checked");
      }
      auto self = shared();
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self](error_code ec) {
        if (ec) return self->end(describe("TLS handshake", ec));
        self->upgrade();
      });
    }
  }

  void upgrade() {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        openTimer_.expiry() - asio::steady_timer::clock_type::now());
    ws_.set_option(websocket::stream_base::timeout{std::max(left, std::chrono::nanoseconds(1)),
                                                   websocket::stream_base::none(), false});
    // The limit is counted in read() below: Beast's own refusal of a long
    // message ends in a TLS shutdown that waits on the peer for good.
    ws_.read_message_max(0);
    ws_.binary(true);
    if (!headers_.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [headers = headers_](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
          }));
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong(payload);
    });
    auto self = shared();
    ws_.async_handshake(address_.hostHeader, address_.target, [self](error_code ec) {
      if (ec) return self->end(describe("WebSocket upgrade", ec));
      self->opened();
    });
  }

  void opened() {
    if (phase_ != Phase::opening) return;
    phase_ = Phase::open;
    openTimer_.cancel();
    // From here on the only timed step is a closing handshake.
    ws_.set_option(websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(),
                                                   false});
    read();
    // What was sent while opening goes out now, in order.
    if (!writes_.empty() && !writing_) writeNext();
  }

  // Reads one message in pieces, so that one over the limit is refused (close
  // 1009) before it is taken in whole.
  void read() {
    auto self = shared();
    ws_.async_read_some(buffer_, kReadPiece, [self](error_code ec, std::size_t) {
      if (ec) return self->end(describe("receive", ec));
      if (self->phase_ != Phase::open) return;
      if (self->buffer_.size() > self->maxMessageBytes_) {
        return self->closeWith(1009, "receive: a message over " +
                                         std::to_string(self->maxMessageBytes_) + " bytes");
      }
      if (!self->ws_.is_message_done()) return self->read();
      const auto data = self->buffer_.cdata();
      Bytes message(static_cast<const std::uint8_t*>(data.data()),
                    static_cast<const std::uint8_t*>(data.data()) + data.size());
      self->buffer_.consume(data.size());
      if (self->owner && self->owner->onMessage) {
        const auto deliver = self->owner->onMessage;
        deliver(std::move(message), self->ws_.got_text());
      }
      if (self->phase_ == Phase::open) self->read();
    });
  }

  // The message in flight stays here, not in the queue, so that its bytes
  // outlive an abandoned connection until Beast is done with them.
  void writeNext() {
    writing_ = true;
    inFlight_ = std::move(writes_.front());
    writes_.pop_front();
    ws_.text(inFlight_.text);
    auto self = shared();
    ws_.async_write(asio::buffer(inFlight_.message), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      auto done = std::move(self->inFlight_.done);
      self->inFlight_ = {};
      if (done) done(!ec);
      if (ec) {
        self->end(describe("send", ec));
      } else {
        self->continueWriting();
      }
      // An end reported while this write was in flight waited for it.
      if (!self->writing_) {
        if (auto why = std::exchange(self->pendingReport_, std::nullopt)) self->report(*why);
      }
    });
  }

  // The next queued message, or, once a closing connection's queue is
  // written, the close frame.
  void continueWriting() {
    if (writing_) return;
    if (phase_ != Phase::open && phase_ != Phase::closing) return;
    if (!writes_.empty()) return writeNext();
    if (phase_ == Phase::closing) {
      end(closeWhy_, /*cutNow=*/false);
      sendCloseFrame();
    }
  }

  // A courtesy to the peer; the owner already has its answer. After a ping
  // in flight, as Beast takes one control frame at a time.
  void sendCloseFrame() {
    if (controlWriting_) {
      closeFrameDue_ = true;
      return;
    }
    closeFrameDue_ = false;
    controlWriting_ = true;
    auto self = shared();
    ws_.async_close(websocket::close_code(closeCode_), [self](error_code) { self->cut(); });
  }

  // Beast allows one control frame (ping, pong, close) in flight at a time.
  void pingNext() {
    if (pingQueue_.empty() || phase_ != Phase::open) return;
    const std::uint64_t id = pingQueue_.front();
    pingQueue_.pop_front();
    websocket::ping_data payload;
    payload.resize(sizeof id);
    std::memcpy(payload.data(), &id, sizeof id);
    controlWriting_ = true;
    auto self = shared();
    ws_.async_ping(payload, [self, id](error_code ec) {
      self->controlWriting_ = false;
      if (ec) {
        self->answerPing(id, false);
        return self->end(describe("ping", ec));
      }
      if (self->closeFrameDue_) return self->sendCloseFrame();
      self->pingNext();
    });
  }

  void pong(beast::string_view payload) {
    std::uint64_t id = 0;
    if (payload.size() != sizeof id) return;  // not one of ours
    std::memcpy(&id, payload.data(), sizeof id);
    answerPing(id, true);
  }

  void answerPing(std::uint64_t id, bool answered) {
    const auto it = pings_.find(id);
    if (it == pings_.end()) return;
    auto callback = std::move(it->second);
    pings_.erase(it);
    if (callback) callback(answered);
  }

  // The connection has ended: the owner hears of it once, from the loop, after
  // every pending write (the one in flight too) and ping has been answered.
  void end(std::string why, bool cutNow = true) {
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    openTimer_.cancel();
    resolver_.cancel();
    if (cutNow) cut();
    auto self = shared();
    asio::post(io_, [self, why = std::move(why)] {
      if (self->writing_) {
        self->pendingReport_ = why;
      } else {
        self->report(why);
      }
    });
  }

  void report(const std::string& why) {
    auto writes = std::exchange(writes_, {});
    auto pings = std::exchange(pings_, {});
    pingQueue_.clear();
    for (auto& write : writes) {
      if (write.done) write.done(false);
    }
    for (auto& [id, answered] : pings) {
      if (answered) answered(false);
    }
    if (owner && owner->onClose) {
      const auto onClose = owner->onClose;
      onClose(why);
    }
  }

  void cut() {
    closeTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  asio::io_context& io_;
  WebSocketAddress address_;
  WebSocketHeaders headers_;
  std::size_t maxMessageBytes_;
  std::chrono::milliseconds openTimeout_;
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  asio::steady_timer openTimer_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::opening;
  struct Write {
    Bytes message;
    bool text = false;
    std::function<void(bool)> done;
  };
  std::deque<Write> writes_;
  Write inFlight_;
  bool writing_ = false;
  std::map<std::uint64_t, std::function<void(bool)>> pings_;
  std::deque<std::uint64_t> pingQueue_;
  std::uint64_t nextPing_ = 1;
  bool controlWriting_ = false;
  bool closeFrameDue_ = false;
  std::uint16_t closeCode_ = 0;
  std::string closeWhy_;
  std::optional<std::string> pendingReport_;
};

// A connection that never opens: its address was refused before any I/O.
class RefusedConnection final : public Connection {
 public:
  RefusedConnection(asio::io_context& io, std::string why) : io_(io), why_(std::move(why)) {}
  void start() override {
    auto self = shared_from_this();
    asio::post(io_, [self, this] {
      if (owner && owner->onClose) {
        const auto report = owner->onClose;
        report(why_);
      }
    });
  }
  void send(Bytes, bool, std::function<void(bool)> done) override {
    asio::post(io_, [done = std::move(done)] {
      if (done) done(false);
    });
  }
  void ping(std::function<void(bool)> answered) override {
    asio::post(io_, [answered = std::move(answered)] {
      if (answered) answered(false);
    });
  }
  void close(std::uint16_t) override {}
  void abandon() override { owner = nullptr; }

 private:
  asio::io_context& io_;
  std::string why_;
};

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {
    connection_->owner = this;
  }
  ~BeastWebSocket() override { connection_->abandon(); }

  void send(Bytes message, std::function<void(bool)> done) override {
    connection_->send(std::move(message), false, std::move(done));
  }
  void sendText(std::string message, std::function<void(bool)> done) override {
    connection_->send(Bytes(message.begin(), message.end()), true, std::move(done));
  }
  void ping(std::function<void(bool)> answered) override { connection_->ping(std::move(answered)); }
  void close(std::uint16_t code) override { connection_->close(code); }

 private:
  std::shared_ptr<Connection> connection_;
};

class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  BeastWebSocketConnector(EventLoop& loop, WebSocketOptions options)
      : io_(hx::detail::ioContext(loop)), options_(std::move(options)) {}

  std::shared_ptr<WebSocket> connect(const std::string& url,
                                     const WebSocketHeaders& headers) override {
    std::shared_ptr<Connection> connection;
    const auto address = parseWebSocketAddress(url);
    if (!address) {
      connection = std::make_shared<RefusedConnection>(io_, "address refused: " + url);
    } else if (!address->secure) {
      connection = std::make_shared<StreamConnection<beast::tcp_stream>>(io_, *address, options_,
                                                                         nullptr, headers);
    } else if (const std::string error = ensureTls(); !error.empty()) {
      connection = std::make_shared<RefusedConnection>(io_, "trust store: " + error);
    } else {
      connection = std::make_shared<StreamConnection<beast::ssl_stream<beast::tcp_stream>>>(
          io_, *address, options_, tls_, headers);
    }
    auto socket = std::make_shared<BeastWebSocket>(connection);
    connection->start();
    return socket;
  }

 private:
  // One TLS context for every connection, made when the first one needs it.
  std::string ensureTls() {
    if (tls_) return {};
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    std::string error =
        detail::requirePeerCertificates(context->native_handle(), options_.trustedCertificates);
    if (error.empty()) tls_ = std::move(context);
    return error;
  }

  asio::io_context& io_;
  WebSocketOptions options_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

std::unique_ptr<WebSocketConnector> makeWebSocketConnector(EventLoop& loop,
                                                           WebSocketOptions options) {
  return std::make_unique<BeastWebSocketConnector>(loop, std::move(options));
}

}  // namespace hx::net
