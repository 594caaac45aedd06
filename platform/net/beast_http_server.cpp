// The HTTP and WebSocket server over Boost.Beast, on the event loop's own
// io_context: the listeners, each connection up to its request, the routes,
// and the hand-over of an upgrade to beast_server_websocket.cpp. Everything
// here runs on the loop's thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <map>
#include <type_traits>

#include "platform/net/server_detail.h"
#include "platform/net/server_tls.h"
#include "platform/runtime/asio_access.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"

namespace hx::net {
namespace server_detail {

ConnectionTicket::ConnectionTicket(std::weak_ptr<ServerShared> shared, PeerAddress peer)
    : shared_(std::move(shared)), peer_(std::move(peer)) {
  if (auto server = shared_.lock()) id_ = server->nextConnection++;
}

ConnectionTicket::~ConnectionTicket() {
  auto shared = shared_.lock();
  if (!shared) return;
  shared->connections.erase(id_);
  if (!shared->server) return;
  boost::asio::post(shared->io, [weak = shared_, peer = std::move(peer_)] {
    auto shared = weak.lock();
    if (!shared || !shared->server || !shared->server->connectionEnded) return;
    const auto ended = shared->server->connectionEnded;
    ended(peer);
  });
}

void ConnectionTicket::attach(std::weak_ptr<ServerConnection> connection) {
  if (auto shared = shared_.lock()) shared->connections[id_] = std::move(connection);
}

}  // namespace server_detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using server_detail::acceptWebSocket;
using server_detail::ConnectionTicket;
using server_detail::PlainStream;
using server_detail::Request;
using server_detail::ServerConnection;
using server_detail::ServerShared;
using server_detail::TlsStream;
using server_detail::Upgrade;

const Logger logger("net.server");

// A closing answer is followed by this much of the request's rest, read and
// dropped, so that the peer reads the answer before the connection ends
// (closing with unread bytes would reset it and lose the answer).
constexpr std::size_t kLingerBytes = 1 << 20;
// How long a failing accept waits before the next (out of descriptors, say).
constexpr std::chrono::milliseconds kAcceptRetry{100};

PeerAddress peerOf(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return {address.to_string(), endpoint.port(), address.is_v6()};
}

// The request is not HTTP as it should be (and not merely cut short).
bool isMalformed(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec && ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

HttpServerRequest viewOf(const Request& request, const PeerAddress& peer) {
  HttpServerRequest view;
  view.method = std::string(request.method_string());
  view.target = std::string(request.target());
  const std::size_t question = view.target.find('?');
  view.path = view.target.substr(0, question);
  if (question != std::string::npos) view.query = view.target.substr(question + 1);
  for (const auto& field : request) {
    view.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  view.body = request.body();
  view.peer = peer;
  view.client = peer.address;
  return view;
}

struct Routes {
  std::map<std::string, std::map<std::string, HttpHandler>> http;  // path, method
  std::map<std::string, WebSocketRoute> webSockets;
};

class BeastHttpServer final : public HttpServer,
                              public std::enable_shared_from_this<BeastHttpServer> {
 public:
  BeastHttpServer(EventLoop& loop, HttpServerOptions options)
      : shared_(std::make_shared<ServerShared>(
            ServerShared{loop, hx::detail::ioContext(loop), std::move(options)})) {
    shared_->server = this;
    if (shared_->options.certificate) {
      tls_ = detail::makeServerTlsContext(*shared_->options.certificate);
      // The context holds the key now; no other copy stays in memory.
      shared_->options.certificate.reset();
    }
  }

  ~BeastHttpServer() override {
    shared_->server = nullptr;
    closeListeners();
    for (auto& connection : liveConnections()) connection->abandon();
  }

  void handle(std::string method, std::string path, HttpHandler handler) override {
    routes_.http[std::move(path)][std::move(method)] = std::move(handler);
  }

  void acceptWebSockets(std::string path, WebSocketRoute route) override {
    routes_.webSockets[std::move(path)] = std::move(route);
  }

  void listen() override {
    shared_->loop.checkCurrent();
    if (!listeners_.empty()) throw std::logic_error("HttpServer::listen called twice");
    for (const auto& address : shared_->options.listen) {
      error_code ec;
      auto listener = std::make_unique<Listener>(shared_->io);
      const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
      if (!ec) listener->acceptor.open(endpoint.protocol(), ec);
      if (!ec && endpoint.protocol() == tcp::v6()) {
        // An IPv6 address stays IPv6 only, so that "[::]" and "0.0.0.0" can
        // both be listened on.
        listener->acceptor.set_option(asio::ip::v6_only(true), ec);
      }
      if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) listener->acceptor.bind(endpoint, ec);
      if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        closeListeners();
        listeners_.clear();
        throw ListenError("cannot listen on " + address.text() + ": " + ec.message());
      }
      listener->bound = {address.host, listener->acceptor.local_endpoint().port()};
      listeners_.push_back(std::move(listener));
    }
    for (auto& listener : listeners_) accept(*listener);
  }

  std::vector<ListenAddress> boundAddresses() const override {
    std::vector<ListenAddress> bound;
    for (const auto& listener : listeners_) bound.push_back(listener->bound);
    return bound;
  }

  void setCertificate(const ServerCertificate& certificate) override {
    shared_->loop.checkCurrent();
    if (!tls_) throw std::logic_error("a plain-HTTP server has no certificate");
    tls_ = detail::makeServerTlsContext(certificate);
  }

  void stop() override {
    shared_->loop.checkCurrent();
    closeListeners();
    for (auto& connection : liveConnections()) connection->stop();
  }

  std::size_t connectionCount() const override { return shared_->connections.size(); }

  const Routes& routes() const { return routes_; }

 private:
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    ListenAddress bound;
    std::string lastFailure;
  };

  void accept(Listener& listener) {
    listener.acceptor.async_accept(
        [weak = weak_from_this(), &listener](error_code ec, tcp::socket socket) {
          auto self = weak.lock();
          if (!self || ec == asio::error::operation_aborted) return;
          if (ec) return self->acceptFailed(listener, ec);
          listener.lastFailure.clear();
          self->accepted(std::move(socket));
          self->accept(listener);
        });
  }

  void acceptFailed(Listener& listener, const error_code& ec) {
    if (ec.message() != listener.lastFailure) {
      listener.lastFailure = ec.message();
      logger.warning("accepting on " + listener.bound.text() + " failed: " + ec.message());
    }
    listener.retry.expires_after(kAcceptRetry);
    listener.retry.async_wait([weak = weak_from_this(), &listener](error_code ec) {
      auto self = weak.lock();
      if (self && !ec && listener.acceptor.is_open()) self->accept(listener);
    });
  }

  void accepted(tcp::socket socket);

  std::vector<std::shared_ptr<ServerConnection>> liveConnections() const {
    std::vector<std::shared_ptr<ServerConnection>> live;
    for (const auto& [id, weak] : shared_->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    return live;
  }

  void closeListeners() {
    error_code ignored;
    for (auto& listener : listeners_) {
      listener->retry.cancel();
      listener->acceptor.close(ignored);
    }
  }

  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<ssl::context> tls_;
  Routes routes_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// One TCP connection while it speaks HTTP: TLS handshake, requests one at a
// time, and their answers, until it closes or becomes a WebSocket.
template <class Stream>
class HttpConnection final : public ServerConnection,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
  static constexpr bool kSecure = std::is_same_v<Stream, TlsStream>;

 public:
  HttpConnection(std::weak_ptr<BeastHttpServer> server, std::shared_ptr<ServerShared> shared,
                 Stream stream, std::shared_ptr<ConnectionTicket> ticket,
                 std::shared_ptr<ssl::context> tls)
      : server_(std::move(server)),
        loop_(shared->loop),
        handshakeTimeout_(shared->options.handshakeTimeout),
        maxHeaderBytes_(shared->options.maxRequestHeaderBytes),
        maxBodyBytes_(shared->options.maxRequestBodyBytes),
        stream_(std::move(stream)),
        ticket_(std::move(ticket)),
        tls_(std::move(tls)) {}

  void start() {
    ticket_->attach(this->weak_from_this());
    armDeadline();
    if constexpr (kSecure) {
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->cut();
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void stop() override { cut(); }
  void abandon() override { cut(); }

 private:
  // The time-out from accept (or from the last answer) to a whole request.
  void armDeadline() {
    deadline_ = loop_.now() + std::chrono::duration_cast<MonotonicTime::duration>(handshakeTimeout_);
    timer_ = loop_.runAt(deadline_, guard(this->weak_from_this(), [this] { cut(); }));
  }

  void readRequest() {
    if (done_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes_));
    parser_->body_limit(maxBodyBytes_);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec == http::error::header_limit) return self->refuse(431, "Request header too large");
      if (ec == http::error::body_limit) return self->refuse(413, "Request body too large");
      if (isMalformed(ec)) return self->refuse(400, "Bad request");
      if (ec) return self->cut();
      self->timer_.cancel();
      self->route(self->parser_->release());
    });
  }

  void route(Request request) {
    auto server = server_.lock();
    if (!server) return cut();
    HttpServerRequest view = viewOf(request, ticket_->peer());
    findClient(*server, view);
    const Routes& routes = server->routes();
    const bool upgrade = beast::websocket::is_upgrade(request);
    if (const auto ws = routes.webSockets.find(view.path); ws != routes.webSockets.end()) {
      if (!upgrade) {
        auto response = HttpServerResponse::text(426, "Upgrade required\n");
        response.headers.emplace_back("Upgrade", "websocket");
        return answer(std::move(response), /*keepAlive=*/false);
      }
      if (ws->second.admit) {
        const auto admit = ws->second.admit;
        if (auto refusal = admit(view)) return answer(std::move(*refusal), /*keepAlive=*/false);
      }
      if (done_) return;
      done_ = true;
      timer_.cancel();
      acceptWebSocket(Upgrade<Stream>{std::move(stream_), std::move(request), std::move(view),
                                      std::move(ticket_), ws->second, deadline_});
      return;
    }
    const auto path = routes.http.find(view.path);
    if (path == routes.http.end() || upgrade) {
      // A refused upgrade ends the connection: its client waits for nothing else.
      return answer(HttpServerResponse::text(404, "Not found\n"), request.keep_alive() && !upgrade);
    }
    const auto handler = path->second.find(view.method);
    if (handler == path->second.end()) {
      auto response = HttpServerResponse::text(405, "Method not allowed\n");
      std::string allowed;
      for (const auto& [method, unused] : path->second) {
        allowed += (allowed.empty() ? "" : ", ") + method;
      }
      response.headers.emplace_back("Allow", allowed);
      return answer(std::move(response), request.keep_alive());
    }
    const bool keepAlive = request.keep_alive();
    const std::uint64_t serial = ++serial_;
    const HttpHandler handle = handler->second;
    // The responder keeps the connection until the handler has answered or
    // let go of it.
    HttpResponder respond = [self = this->shared_from_this(), serial,
                             keepAlive](HttpServerResponse response) {
      if (self->done_ || self->serial_ != serial || self->answered_ == serial) return;
      self->answered_ = serial;
      self->answer(std::move(response), keepAlive);
    };
    try {
      handle(view, respond);
    } catch (const std::exception& e) {
      // A handler's fault costs its own request, not the loop every other
      // connection runs on.
      logger.error("the handler of " + view.method + " " + view.path + " failed: " + e.what());
      respond(HttpServerResponse::text(500, "Internal server error\n"));
    }
  }

  void findClient(const HttpServer& server, HttpServerRequest& view) const {
    if (!server.clientAddress) return;
    const auto clientAddress = server.clientAddress;
    if (auto client = clientAddress(view)) view.client = std::move(*client);
  }

  void refuse(int status, std::string text) {
    answer(HttpServerResponse::text(status, std::move(text) + "\n"), /*keepAlive=*/false);
  }

  void answer(HttpServerResponse answer, bool keepAlive) {
    if (done_) return;
    if (answer.status >= 300 && answer.status < 400) {
      logger.error("a handler answered with redirect " + std::to_string(answer.status) +
                   ", sent as 500");
      answer = HttpServerResponse::text(500, "Internal server error\n");
    }
    if (answer.status < 100 || answer.status > 599) {
      logger.error("a handler answered with status " + std::to_string(answer.status) +
                   ", sent as 500");
      answer = HttpServerResponse::text(500, "Internal server error\n");
    }
    response_.emplace();
    response_->result(static_cast<unsigned>(answer.status));
    response_->version(11);
    for (const auto& [name, value] : answer.headers) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      response_->insert(name, value);
    }
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    armDeadline();
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_, [self, keepAlive](error_code ec, std::size_t) {
      self->response_.reset();
      if (ec) return self->cut();
      if (keepAlive) return self->readRequest();
      self->linger();
    });
  }

  // The answer is out and the connection ends: the TCP stream is shut for
  // sending, and what the peer still sends is read and dropped until it
  // closes, the limit, or the time-out.
  void linger() {
    done_ = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The TLS stream joins small writes: the answer's last bytes may still
      // wait in it, and go before the TCP stream is shut.
      if (stream_.waitingBytes() > 0) {
        auto self = this->shared_from_this();
        stream_.async_flush([self](error_code ec) {
          if (ec) return self->cut();
          self->shutSending();
        });
        return;
      }
    }
    shutSending();
  }

  void shutSending() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).socket().async_read_some(
        asio::buffer(drop_), [self](error_code ec, std::size_t got) {
          self->drained_ += got;
          if (ec || self->drained_ > kLingerBytes) return self->cut();
          self->drain();
        });
  }

  void cut() {
    done_ = true;
    timer_.cancel();
    if (!ticket_) return;  // handed over to a WebSocket
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    ticket_.reset();
  }

  std::weak_ptr<BeastHttpServer> server_;
  EventLoop& loop_;
  Seconds handshakeTimeout_;
  std::size_t maxHeaderBytes_;
  std::size_t maxBodyBytes_;
  Stream stream_;
  std::shared_ptr<ConnectionTicket> ticket_;
  std::shared_ptr<ssl::context> tls_;  // the certificate this connection was accepted with
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  Timer timer_;
  MonotonicTime deadline_{};
  std::uint64_t serial_ = 0;
  std::uint64_t answered_ = 0;
  bool done_ = false;
  std::array<char, 4096> drop_{};
  std::size_t drained_ = 0;
};

void BeastHttpServer::accepted(tcp::socket socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  PeerAddress peer = peerOf(endpoint);
  if (admitConnection) {
    const auto admit = admitConnection;
    if (!admit(peer)) {
      socket.close(ec);
      return;
    }
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto ticket = std::make_shared<ConnectionTicket>(shared_, std::move(peer));
  if (tls_) {
    auto connection = std::make_shared<HttpConnection<TlsStream>>(
        weak_from_this(), shared_, TlsStream(std::move(socket), *tls_),
        std::move(ticket), tls_);
    connection->start();
  } else {
    auto connection = std::make_shared<HttpConnection<PlainStream>>(
        weak_from_this(), shared_, PlainStream(std::move(socket)), std::move(ticket), nullptr);
    connection->start();
  }
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(EventLoop& loop, HttpServerOptions options) {
  return std::make_shared<BeastHttpServer>(loop, std::move(options));
}

}  // namespace hx::net
