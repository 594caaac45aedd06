#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/codec/url.h"
#include "core/protocol/relay_ice.h"

namespace hx::relay {

// How a host that the relay has not seen before gets in.
enum class HostAdmission {
  open,      // any host: a private relay (the one the run script starts)
  approval,  // an operator approves it, or it presents a bootstrap token
};

std::string_view toString(HostAdmission admission);

// Bounds that keep one client, address or flood from taking the relay's
// memory or its pairing codes, each a setting of the configuration's
// "limits". Past them a connection is closed without a refusal (the device
// retries), and a look-up gets 429. A source is a client's IPv4 address, or
// the /64 of its IPv6 address.
struct RelayLimits {
  // Open connections of every kind, in all and from one source.
  std::size_t maxConnections = 20000;
  std::size_t maxConnectionsPerSource = 64;
  // New connections one source may open per minute.
  std::size_t newConnectionsPerMinute = 120;
  // Connections from one source that have not authenticated yet.
  std::size_t maxUnauthenticatedPerAddress = 16;
  // Per device and endpoint; a newer connection ends the oldest, as a device
  // reconnecting leaves its dead one behind until TCP notices.
  std::size_t maxConnectionsPerDevice = 4;
  // Devices paired with one host; a pairing past it is turned away.
  std::size_t maxClientsPerHost = 64;
  // Hosts waiting for approval that the relay keeps; more are turned away
  // until an operator acts.
  std::size_t maxPendingHosts = 1000;
  // A connection that has not authenticated by then is closed.
  Seconds authenticationTimeout{10};
  // A larger message closes its connection (1009): the clients' own limit.
  std::size_t maxMessageBytes = 262144;
  // What one connection may send on average and in a burst; past it the
  // relay stops reading from it until the rate allows, so TCP holds the
  // sender back and nothing is lost.
  std::size_t inboundBytesPerSecond = 4u << 20;
  std::size_t inboundBurstBytes = 8u << 20;
  std::size_t inboundMessagesPerSecond = 500;
  std::size_t inboundBurstMessages = 1000;
  // Bytes the relay holds for one connection whose reader is behind; past
  // it the connection is closed, as that reader never catches up.
  std::size_t maxQueuedBytes = 4u << 20;
  // Wrong pairing codes looked up from one source, and from all sources,
  // within one window; the next look-up gets 429 until the window ends.
  std::size_t resolveMissesPerAddress = 10;
  std::size_t resolveMissesOverall = 600;
  Seconds resolveWindow{600};
};

struct RelaySettings {
  // The address devices use for this relay. An invitation gets a short code
  // only when its pairing link names this address.
  Url publicURL;
  HostAdmission hostAdmission = HostAdmission::approval;
  std::vector<RelayICE> ice;
  RelayLimits limits;
};

}  // namespace hx::relay
