#include "services/relay/relay_server.h"

#include <algorithm>

#include "platform/runtime/log.h"

namespace hx::relay {

namespace {

const Logger& serverLog() {
  static const Logger logger("relay.server");
  return logger;
}

// A relay look-up body is one short JSON object.
constexpr std::size_t kMaxRequestBodyBytes = 8192;
// Sources whose minute ended are forgotten this often.
constexpr Seconds kSweepInterval{60};

class SocketPeer : public RelayPeer {
 public:
  SocketPeer(std::shared_ptr<net::ServerWebSocket> socket, std::string source, std::size_t maxQueuedBytes)
      : socket_(std::move(socket)), source_(std::move(source)), maxQueuedBytes_(maxQueuedBytes) {}
  void send(std::string text) override {
    const std::size_t queued = socket_->queuedBytes();
    const std::size_t size = text.size();
    if (!socket_->send(std::move(text)) && queued + size > maxQueuedBytes_ && !logged_) {
      logged_ = true;
      serverLog().warning("closed a connection from " + source_ + " whose reader fell " + std::to_string(queued) +
                          " bytes behind");
    }
  }
  void close(std::uint16_t code) override { socket_->close(code); }

 private:
  std::shared_ptr<net::ServerWebSocket> socket_;
  std::string source_;
  std::size_t maxQueuedBytes_;
  bool logged_ = false;
};

// One connection's reading, held back while its sender is over its rate.
struct Inbound {
  Inbound(const RelayLimits& limits, MonotonicTime now)
      : meter(limits.inboundBytesPerSecond, limits.inboundBurstBytes, limits.inboundMessagesPerSecond,
              limits.inboundBurstMessages, now) {}
  InboundMeter meter;
  Timer resume;
};

// "/base/" of "https://relay.example/base": the place of the relay's paths.
std::string pathPrefix(const std::optional<std::string>& publicURL) {
  if (!publicURL) return "";
  const auto url = Url::parse(*publicURL);
  std::string path = url ? url->path : "";
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "" : "/" + path;
}

}  // namespace

RelayServer::RelayServer(EventLoop& loop, RelayStore& store, const ServeOptions& options)
    : loop_(loop),
      store_(store),
      options_(options),
      sources_(options_.limits.maxConnectionsPerSource, options_.limits.newConnectionsPerMinute) {
  if (options_.publicURL) settingsOf(options_);  // refuses a bad address before anything listens
  net::HttpServerOptions http;
  http.listen = options_.listen;
  if (!options_.plainHTTP) http.certificate = net::ServerCertificate::fromFiles(*options_.certificate, *options_.key);
  http.maxRequestBodyBytes = kMaxRequestBodyBytes;
  http.maxMessageBytes = options_.limits.maxMessageBytes;
  http.maxQueuedBytes = options_.limits.maxQueuedBytes;
  server_ = net::HttpServer::create(loop_, std::move(http));
  server_->admitConnection = [this](const net::PeerAddress& peer) { return admitConnection(peer); };
  server_->connectionEnded = [this](const net::PeerAddress& peer) { connectionEnded(peer); };
  if (options_.behindProxy) {
    server_->clientAddress = [this](const net::HttpServerRequest& request) { return forwardedClient(request); };
  }

  // Behind a reverse proxy the public path may be taken off before the
  // request reaches the relay, so the bare paths are served as well.
  std::vector<std::string> prefixes{""};
  if (const std::string prefix = pathPrefix(options_.publicURL); !prefix.empty()) prefixes.push_back(prefix);
  for (const std::string& prefix : prefixes) {
    server_->handle("POST", prefix + "/v2/pairing/resolve",
                    [this](const net::HttpServerRequest& request, net::HttpResponder respond) {
                      if (!core_) return respond(net::HttpServerResponse::text(503, "The relay is starting.\n"));
                      respond(core_->resolve(request.body, request.client));
                    });
    net::WebSocketRoute route;
    route.opened = [this](std::shared_ptr<net::ServerWebSocket> socket, const net::HttpServerRequest& request) {
      if (!core_) return socket->close(CloseCode::tryAgainLater);
      const std::string source = net::sourcePrefix(request.client);
      const auto id = core_->open(std::make_shared<SocketPeer>(socket, source, options_.limits.maxQueuedBytes),
                                  request.client);
      if (!id) return;
      auto inbound = std::make_shared<Inbound>(options_.limits, loop_.now());
      std::weak_ptr<net::ServerWebSocket> weak = socket;
      socket->onMessage = [this, id = *id, inbound, weak](std::string message, bool) {
        const Seconds wait = inbound->meter.take(message.size(), loop_.now());
        core_->receive(id, message);
        const auto held = weak.lock();
        if (wait <= Seconds::zero() || !held) return;
        held->pauseReading();
        throttled_ += 1;
        inbound->resume = loop_.runAfter(wait, [weak] {
          if (const auto socket = weak.lock()) socket->resumeReading();
        });
      };
      socket->onClose = [this, id = *id, source](std::uint16_t code, const std::string&) {
        if (code == 1009) {
          serverLog().warning("closed a connection from " + source + ": a message over " +
                              std::to_string(options_.limits.maxMessageBytes) + " bytes");
        }
        if (core_) core_->closed(id);
      };
    };
    server_->acceptWebSockets(prefix + "/v2/ws", std::move(route));
  }
}

RelayServer::~RelayServer() {
  if (server_) server_->stop();
}

bool RelayServer::admitConnection(const net::PeerAddress& peer) {
  if (server_->connectionCount() >= options_.limits.maxConnections) {
    turnedAway_ += 1;
    serverLog().warning("turned away a connection from " + net::sourcePrefix(peer.address) + ": the relay is full");
    return false;
  }
  // Behind a reverse proxy every connection comes from the proxy: the
  // client's own source is counted once its request names it.
  if (trustedProxy(peer.address)) return true;
  const std::string source = net::sourcePrefix(peer.address);
  if (sources_.admit(source, loop_.now())) return true;
  turnedAway_ += 1;
  serverLog().warning("turned away a connection from " + source + ": over its connections or its new connections per minute");
  return false;
}

void RelayServer::connectionEnded(const net::PeerAddress& peer) {
  if (!trustedProxy(peer.address)) sources_.ended(net::sourcePrefix(peer.address));
}

bool RelayServer::trustedProxy(const std::string& address) const {
  return std::ranges::any_of(options_.trustedProxies, [&](const net::AddressRange& range) { return range.contains(address); });
}

std::optional<std::string> RelayServer::forwardedClient(const net::HttpServerRequest& request) const {
  if (!trustedProxy(request.peer.address)) return std::nullopt;
  const auto forwarded = request.header("X-Forwarded-For");
  if (!forwarded) return std::nullopt;
  // Each proxy appends the address it heard from: the client is the last
  // one that is not a trusted proxy itself. Whatever stands before it was
  // written by the client and proves nothing.
  std::vector<std::string> hops;
  std::string_view rest = *forwarded;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view hop = rest.substr(0, comma);
    while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
    while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
    hops.emplace_back(hop);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::optional<std::string> client;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = net::AddressRange::parse(*hop);
    if (!address || hop->find('/') != std::string::npos) break;  // not an address: no further
    client = *hop;
    if (!trustedProxy(*hop)) break;
  }
  return client;
}

bool RelayServer::reloadCertificate() {
  if (options_.plainHTTP) return true;
  try {
    server_->setCertificate(net::ServerCertificate::fromFiles(*options_.certificate, *options_.key));
    serverLog().info("new connections use the certificate read again from " + options_.certificate->string());
    return true;
  } catch (const std::exception& e) {
    serverLog().error("kept the certificate in use: the new one cannot be used: " + std::string(e.what()));
    return false;
  }
}

void RelayServer::sweep() {
  sources_.prune(loop_.now());
  sweep_ = loop_.runAfter(kSweepInterval, [this] { sweep(); });
}

void RelayServer::listen() {
  server_->listen();
  sweep();
  ServeOptions named = options_;
  if (!named.publicURL) named.listen = server_->boundAddresses();
  core_.emplace(loop_, store_, settingsOf(named));
  serverLog().info("serving " + core_->settings().publicURL.text + " (host admission " +
                   std::string(toString(options_.hostAdmission)) + ")");
}

std::vector<net::ListenAddress> RelayServer::boundAddresses() const { return server_->boundAddresses(); }

const Url& RelayServer::publicURL() const { return core_->settings().publicURL; }

void RelayServer::stop() {
  sweep_.cancel();
  if (core_) core_->shutdown();
  server_->stop();
}

std::size_t RelayServer::connectionCount() const { return server_->connectionCount(); }

}  // namespace hx::relay
