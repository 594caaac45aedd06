#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/trust/relay_device.h"
#include "core/trust/relay_message.h"
#include "platform/net/http_server.h"
#include "platform/runtime/event_loop.h"
#include "services/relay/invitation_book.h"
#include "services/relay/miss_limiter.h"
#include "services/relay/relay_peer.h"
#include "services/relay/relay_settings.h"
#include "services/relay/relay_store.h"

namespace hx::relay {

using ConnectionID = std::uint64_t;
struct RouteFields;

// The relay's protocol: the challenge, who may authenticate as what, the
// messages of ready connections, and the look-up of pairing codes. It keeps
// connections, invitations and counters in memory and everything that must
// last in its store, and runs on one loop (its clock and timers).
class RelayCore {
 public:
  struct Counters {
    std::size_t connections = 0;
    std::size_t ready = 0;
    std::uint64_t routed = 0;
    std::uint64_t undelivered = 0;
    std::uint64_t refused = 0;
    std::uint64_t droppedSilently = 0;
  };

  RelayCore(EventLoop& loop, RelayStore& store, RelaySettings settings);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // A new connection from `address` (the client's, for limits): it gets the
  // challenge at once. Nothing when a limit turned it away (it was closed).
  std::optional<ConnectionID> open(std::shared_ptr<RelayPeer> peer, std::string address);
  // One whole message of that connection, text or binary.
  void receive(ConnectionID id, std::string_view message);
  // The connection has ended, whoever ended it.
  void closed(ConnectionID id);
  // Ends every connection without a refusal: the relay stops.
  void shutdown();

  // POST …/v2/pairing/resolve with `body`, from `address`.
  net::HttpServerResponse resolve(std::string_view body, const std::string& address);

  Counters counters() const;
  const RelaySettings& settings() const { return settings_; }

 private:
  struct Connection;

  Connection* find(ConnectionID id);
  void write(Connection& c, const RelayMessage& message);
  void refuse(Connection& c, const std::string& error);
  void drop(ConnectionID id, std::uint16_t code);
  void forget(ConnectionID id);

  void authenticate(Connection& c, const RelayMessage& message);
  bool signatureValid(const Connection& c, const RelayMessage& message) const;
  std::optional<std::string> admitHost(const RelayMessage& message);
  std::optional<std::string> admitClient(const RelayMessage& message);
  void becomeReady(Connection& c, const RelayMessage& message);

  void handleReady(Connection& c, const RelayMessage& message);
  void listDevices(Connection& c);
  void invite(Connection& c, const RelayMessage& message);
  void revoke(Connection& c, const RelayMessage& message);
  void route(Connection& c, const Json& message);
  void route(Connection& c, const RouteFields& fields);

  std::vector<ConnectionID> readyOf(const std::string& device, std::optional<std::string_view> endpoint) const;
  void tick();
  void recheck();

  EventLoop& loop_;
  RelayStore& store_;
  RelaySettings settings_;
  InvitationBook invitations_;
  MissLimiter misses_;
  std::unordered_map<ConnectionID, std::unique_ptr<Connection>> connections_;
  // Ready connections by device id, oldest first.
  std::unordered_map<std::string, std::vector<ConnectionID>> readyByDevice_;
  std::unordered_map<std::string, std::size_t> unauthenticatedByAddress_;
  ConnectionID nextID_ = 1;
  Counters counters_;
  Timer tick_;
};

}  // namespace hx::relay
