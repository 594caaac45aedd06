#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_server.h"
#include "platform/runtime/event_loop.h"
#include "services/relay/flow_limits.h"
#include "services/relay/relay_core.h"
#include "services/relay/relay_options.h"

namespace hx::relay {

// The relay on the network: one HTTPS port serving the control connections
// at "<path>/v2/ws" and the code look-up at "<path>/v2/pairing/resolve",
// where <path> is the public address's own path.
class RelayServer {
 public:
  // Throws UsageError for options it cannot serve, and what the server
  // throws for a certificate it cannot use.
  RelayServer(EventLoop& loop, RelayStore& store, const ServeOptions& options);
  ~RelayServer();

  // Opens the listening addresses (throws net::ListenError). Without a
  // public address the first one bound names the relay.
  void listen();
  std::vector<net::ListenAddress> boundAddresses() const;
  const Url& publicURL() const;

  // Reads the certificate files again for new connections; open ones keep
  // theirs. False, with the old certificate kept, when they cannot be used.
  bool reloadCertificate();

  // Ends every connection without a refusal and stops listening.
  void stop();
  std::size_t connectionCount() const;
  RelayCore& core() { return *core_; }
  // Connections turned away by the limits on sources, and times a sender's
  // reading was held back for its rate.
  std::uint64_t turnedAway() const { return turnedAway_; }
  std::uint64_t throttled() const { return throttled_; }

 private:
  bool admitConnection(const net::PeerAddress& peer);
  void connectionEnded(const net::PeerAddress& peer);
  bool trustedProxy(const std::string& address) const;
  std::optional<std::string> forwardedClient(const net::HttpServerRequest& request) const;
  void sweep();

  EventLoop& loop_;
  RelayStore& store_;
  ServeOptions options_;
  std::shared_ptr<net::HttpServer> server_;
  std::optional<RelayCore> core_;
  SourceGate sources_;
  Timer sweep_;
  std::uint64_t turnedAway_ = 0;
  std::uint64_t throttled_ = 0;
};

}  // namespace hx::relay
