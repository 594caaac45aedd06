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
// memory or its pairing codes. Past them a connection is closed without a
// refusal (the device retries), and a look-up gets 429.
struct RelayLimits {
  std::size_t maxConnections = 20000;
  // Per device and endpoint; a newer connection ends the oldest, as a device
  // reconnecting leaves its dead one behind until TCP notices.
  std::size_t maxConnectionsPerDevice = 4;
  std::size_t maxUnauthenticatedPerAddress = 64;
  // Hosts waiting for approval that the relay keeps; more are turned away
  // until an operator acts.
  std::size_t maxPendingHosts = 1000;
  // A connection that has not authenticated by then is closed; the clients'
  // own limit is 15 s.
  Seconds authenticationTimeout{20};
  // Wrong pairing codes looked up from one address, and from all addresses,
  // within one window. Eight digits give 10^8 codes; these bounds keep a
  // guess at a live code far below one in a thousand per window.
  std::size_t resolveMissesPerAddress = 20;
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
