#include "services/relay/relay_server.h"

#include "platform/runtime/log.h"

namespace hx::relay {

namespace {

const Logger& serverLog() {
  static const Logger logger("relay.server");
  return logger;
}

// A relay look-up body is one short JSON object; a control message is held
// to the clients' own limit.
constexpr std::size_t kMaxRequestBodyBytes = 8192;
constexpr std::size_t kMaxMessageBytes = 262144;

class SocketPeer : public RelayPeer {
 public:
  explicit SocketPeer(std::shared_ptr<net::ServerWebSocket> socket) : socket_(std::move(socket)) {}
  void send(std::string text) override { socket_->send(std::move(text)); }
  void close(std::uint16_t code) override { socket_->close(code); }

 private:
  std::shared_ptr<net::ServerWebSocket> socket_;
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
    : loop_(loop), store_(store), options_(options) {
  if (options_.publicURL) settingsOf(options_);  // refuses a bad address before anything listens
  net::HttpServerOptions http;
  http.listen = options_.listen;
  if (!options_.plainHTTP) http.certificate = net::ServerCertificate::fromFiles(*options_.certificate, *options_.key);
  http.maxRequestBodyBytes = kMaxRequestBodyBytes;
  http.maxMessageBytes = kMaxMessageBytes;
  server_ = net::HttpServer::create(loop_, std::move(http));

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
      const auto id = core_->open(std::make_shared<SocketPeer>(socket), request.client);
      if (!id) return;
      socket->onMessage = [this, id = *id](std::string message, bool) { core_->receive(id, message); };
      socket->onClose = [this, id = *id](std::uint16_t, const std::string&) {
        if (core_) core_->closed(id);
      };
    };
    server_->acceptWebSockets(prefix + "/v2/ws", std::move(route));
  }
}

RelayServer::~RelayServer() {
  if (server_) server_->stop();
}

void RelayServer::listen() {
  server_->listen();
  ServeOptions named = options_;
  if (!named.publicURL) named.listen = server_->boundAddresses();
  core_.emplace(loop_, store_, settingsOf(named));
  serverLog().info("serving " + core_->settings().publicURL.text + " (host admission " +
                   std::string(toString(options_.hostAdmission)) + ")");
}

std::vector<net::ListenAddress> RelayServer::boundAddresses() const { return server_->boundAddresses(); }

const Url& RelayServer::publicURL() const { return core_->settings().publicURL; }

void RelayServer::stop() {
  if (core_) core_->shutdown();
  server_->stop();
}

std::size_t RelayServer::connectionCount() const { return server_->connectionCount(); }

}  // namespace hx::relay
