#pragma once

// For the server's .cpp files in platform/net only: what an HTTP connection
// and the WebSocket it may become share with the server that accepted them.

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/net/http_server.h"
#include "platform/net/tls_server_stream.h"

namespace hx::net::server_detail {

using TlsStream = detail::TlsServerStream;
using PlainStream = boost::beast::tcp_stream;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// One open connection as the server sees it, whatever it has become.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The server stops: WebSockets close with 1001, HTTP connections are cut;
  // callbacks still run.
  virtual void stop() = 0;
  // The server is gone: cut, and call nothing back any more.
  virtual void abandon() = 0;
};

// What every connection reaches of its server. The server owns it; the
// connections hold it weakly, and `server` is null once the server is gone.
struct ServerShared {
  EventLoop& loop;
  boost::asio::io_context& io;
  HttpServerOptions options;
  HttpServer* server = nullptr;
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConnection>> connections;
  std::uint64_t nextConnection = 1;
};

// Held by every object one TCP connection goes through; when the last one
// lets go, the connection has ended and the server hears of it (from the loop,
// never from inside the destructor).
class ConnectionTicket {
 public:
  ConnectionTicket(std::weak_ptr<ServerShared> shared, PeerAddress peer);
  ~ConnectionTicket();
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;

  // The object the server stops or abandons for this connection from now on.
  void attach(std::weak_ptr<ServerConnection> connection);
  const PeerAddress& peer() const { return peer_; }
  const std::weak_ptr<ServerShared>& shared() const { return shared_; }

 private:
  std::weak_ptr<ServerShared> shared_;
  PeerAddress peer_;
  std::uint64_t id_ = 0;
};

// What the HTTP connection hands over when a request upgrades.
template <class Stream>
struct Upgrade {
  Stream stream;
  Request request;
  HttpServerRequest view;
  std::shared_ptr<ConnectionTicket> ticket;
  WebSocketRoute route;
  // The end of the handshake time-out that started with the connection.
  MonotonicTime deadline;
};

// Answers the upgrade and, once open, gives the route its connection.
template <class Stream>
void acceptWebSocket(Upgrade<Stream> upgrade);

extern template void acceptWebSocket<TlsStream>(Upgrade<TlsStream>);
extern template void acceptWebSocket<PlainStream>(Upgrade<PlainStream>);

}  // namespace hx::net::server_detail
