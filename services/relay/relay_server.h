#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_server.h"
#include "platform/runtime/event_loop.h"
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

  // Ends every connection without a refusal and stops listening.
  void stop();
  std::size_t connectionCount() const;
  RelayCore& core() { return *core_; }

 private:
  EventLoop& loop_;
  RelayStore& store_;
  ServeOptions options_;
  std::shared_ptr<net::HttpServer> server_;
  std::optional<RelayCore> core_;
};

}  // namespace hx::relay
