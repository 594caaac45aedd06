#pragma once

// The server side of HTTPS and WebSocket, on the event loop's own I/O: one or
// more listening sockets, TLS 1.2 or later (or plain HTTP behind a reverse
// proxy), HTTP requests routed by method and path, and WebSocket upgrades on
// chosen paths. Everything runs on the loop that made the server: every hook
// and callback runs there and every call is made there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"

namespace hx {
class EventLoop;
}

namespace hx::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One local address to listen on: "127.0.0.1:8443", "[::1]:8443", "0.0.0.0:443",
// "[::]:443". Port 0 takes any free port (HttpServer::boundAddresses tells which).
struct ListenAddress {
  std::string host;  // an IP address, IPv6 without brackets
  std::uint16_t port = 0;

  // Nullopt for anything else than ADDR:PORT with a numeric address.
  static std::optional<ListenAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const ListenAddress&) const = default;
};

// The other end of a TCP connection. An IPv4 peer reaching an IPv6 socket
// reads as its IPv4 address.
struct PeerAddress {
  std::string address;  // canonical text: "203.0.113.7", "2001:db8::1"
  std::uint16_t port = 0;
  bool ipv6 = false;

  std::string text() const;  // "203.0.113.7:50000", "[2001:db8::1]:50000"
  bool operator==(const PeerAddress&) const = default;
};

// What limits count a client by: an IPv4 address whole, and an IPv6 address
// by its /64, the block one subscriber usually holds ("2001:db8:1:2::/64").
// Anything that is no address comes back as it is.
std::string sourcePrefix(std::string_view address);

// An address or a block of them, as an operator writes it: "203.0.113.7",
// "10.0.0.0/8", "2001:db8::/32", "::1".
struct AddressRange {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;  // of the prefix
  bool ipv6 = false;

  // Nullopt for anything else.
  static std::optional<AddressRange> parse(std::string_view text);
  // Whether `address` (canonical text, as PeerAddress::address) is inside.
  bool contains(std::string_view address) const;
};

// A certificate chain (leaf first) and its private key, both PEM.
struct ServerCertificate {
  std::string chainPem;
  std::string keyPem;

  // Reads the two files (an ACME client's fullchain and key files). Throws
  // FileError when one cannot be read; whether they parse and belong
  // together is checked where the certificate is put to use.
  static ServerCertificate fromFiles(const std::filesystem::path& chain,
                                     const std::filesystem::path& key);
};

// listen() could not open one of the addresses; what() names it and why.
class ListenError : public Error {
 public:
  using Error::Error;
};

struct HttpServerRequest {
  std::string method;  // "GET", "POST", … as sent
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  HttpHeaders headers;  // in the order sent
  std::string body;
  PeerAddress peer;    // the socket's other end
  // The client's address: the peer's, unless HttpServer::clientAddress said
  // otherwise (a trusted reverse proxy's forwarded address).
  std::string client;

  // The first field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  // Content-Length, Transfer-Encoding and Connection are the server's; a
  // handler's own are dropped.
  HttpHeaders headers;
  std::string body;

  // A JSON body with Content-Type "application/json" and Cache-Control
  // "no-store".
  static HttpServerResponse json(int status, std::string body);
  // A plain-text body with Cache-Control "no-store".
  static HttpServerResponse text(int status, std::string body);
};

// Answers one request; call it once, on the loop, now or later. Calls after the
// connection has gone do nothing.
using HttpResponder = std::function<void(HttpServerResponse)>;
using HttpHandler = std::function<void(const HttpServerRequest&, HttpResponder)>;

// One accepted WebSocket connection. Text and binary messages come in whole;
// the next one is read only after onMessage returns and while reading is not
// paused, so a peer sending faster than its handler works is held back by TCP
// itself. Outgoing messages queue up to a bound (HttpServerOptions::
// maxQueuedBytes); a send past it closes the connection (1008), as a reader
// that stopped reading never catches up.
class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;

  // Set in WebSocketRoute::opened, before it returns. `onClose` fires exactly
  // once when the connection has ended for any reason, with the peer's close
  // code (or ours: 1009 for a message over the limit, 1008 for the queue
  // bound, 1001 when the server stops; 1006 when the connection was cut) and
  // a text for logs; nothing fires after it.
  std::function<void(std::string message, bool text)> onMessage;
  std::function<void(std::uint16_t code, const std::string& why)> onClose;
  // Runs each time every queued message has been written.
  std::function<void()> onDrained;

  // Queues one text message (UTF-8). False when the connection has ended or
  // the queue bound was passed (the connection then closes with 1008).
  virtual bool send(std::string message) = 0;
  // Bytes queued and not yet written, the message being written included.
  virtual std::size_t queuedBytes() const = 0;
  // Stops and restarts reading messages (for a handler whose work is behind).
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;
  // Ends the connection with `code` and `reason`. The close frame goes out
  // after what is queued, if it can; onClose follows from the loop.
  virtual void close(std::uint16_t code, std::string reason = {}) = 0;

  virtual const PeerAddress& peer() const = 0;
  // As HttpServerRequest::client of the upgrade request.
  virtual const std::string& client() const = 0;
};

struct WebSocketRoute {
  // Decides on an upgrade request before it is answered: nullopt accepts it,
  // a response refuses it. Empty accepts every request.
  std::function<std::optional<HttpServerResponse>(const HttpServerRequest&)> admit;
  // The connection is open: set its callbacks before returning. Keep the
  // pointer to keep sending; dropping it does not end the connection.
  std::function<void(std::shared_ptr<ServerWebSocket>, const HttpServerRequest&)> opened;
};

struct HttpServerOptions {
  // An IPv6 address listens for IPv6 only: "0.0.0.0:443" and "[::]:443"
  // together serve both.
  std::vector<ListenAddress> listen;
  // Nullopt serves plain HTTP (a relay behind a reverse proxy that ends TLS).
  std::optional<ServerCertificate> certificate;
  // From accept until the request head is read: TLS handshake and HTTP
  // request together. Also the longest wait for the next request on a kept
  // connection and for the rest of a request's body.
  Seconds handshakeTimeout{10.0};
  // Request line and header fields together; over it: 431 and the end.
  std::size_t maxRequestHeaderBytes = 8192;
  // Over it: 413 and the end.
  std::size_t maxRequestBodyBytes = 65536;
  // Largest incoming WebSocket message; a larger one closes with 1009. The
  // clients' own limit.
  std::size_t maxMessageBytes = 262144;
  // Outgoing bytes one WebSocket may hold queued.
  std::size_t maxQueuedBytes = 4u << 20;
  // A WebSocket that receives nothing this long is pinged; one silent for
  // twice as long is cut. Zero turns this off.
  Seconds idleTimeout{30.0};
};

class HttpServer {
 public:
  // Throws TlsIdentityError when the certificate does not parse or its key
  // does not match it; nothing listens until listen().
  static std::shared_ptr<HttpServer> create(EventLoop& loop, HttpServerOptions options);
  virtual ~HttpServer() = default;

  // Hooks, set right after create().
  // A new TCP connection from `peer`: false closes it at once (counts per
  // address, a server full). Empty admits every connection.
  std::function<bool(const PeerAddress& peer)> admitConnection;
  // An admitted connection has ended (HTTP or WebSocket), once each.
  std::function<void(const PeerAddress& peer)> connectionEnded;
  // The client's address for a request whose `client` is still the peer's:
  // what a trusted proxy's forwarded field says, or nullopt to keep it.
  std::function<std::optional<std::string>(const HttpServerRequest&)> clientAddress;

  // Routes a method and an exact path. A known path asked with another
  // method gets 405; an unknown path 404. Redirects are never answered: a
  // handler's 3xx goes out as 500.
  virtual void handle(std::string method, std::string path, HttpHandler handler) = 0;
  // Upgrades GET requests for `path` to WebSocket connections.
  virtual void acceptWebSockets(std::string path, WebSocketRoute route) = 0;

  // Opens every listening address; throws ListenError (nothing stays open)
  // when one cannot be used.
  virtual void listen() = 0;
  // The addresses as bound, ports chosen for port 0 included.
  virtual std::vector<ListenAddress> boundAddresses() const = 0;
  // New connections use `certificate` from now on; open ones keep theirs.
  // Throws TlsIdentityError, and keeps the old one, when it does not parse
  // or match; std::logic_error for a plain-HTTP server.
  virtual void setCertificate(const ServerCertificate& certificate) = 0;
  // Stops listening and ends every connection (WebSockets with 1001);
  // their onClose and connectionEnded still follow from the loop.
  virtual void stop() = 0;
  // Open connections, HTTP and WebSocket.
  virtual std::size_t connectionCount() const = 0;
};

}  // namespace hx::net
