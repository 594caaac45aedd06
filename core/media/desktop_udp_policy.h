#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/relay_ice.h"

namespace hx {

// Keeps every peer connection on direct UDP paths: plain STUN servers only,
// host, server- and peer-reflexive UDP candidates only, and Tailscale host
// candidates ranked above every ordinary host candidate. Pure functions on text.
//
// A candidate is either the bare value trickle signalling carries
// ("candidate:...") or a whole session-description line ("a=candidate:...").
namespace DesktopUDPPolicy {

// The lowest priority a Tailscale host candidate is given (0x7F7FFFFF).
inline constexpr std::uint32_t tailscalePriorityFloor = 2139095039;

// A "stun:" URL with a host, an optional port and at most the query
// "transport=udp": no TURN, no secure STUN, no credentials, no path.
bool allowsServerURL(std::string_view url);

// A UDP candidate of type host, srflx or prflx; relayed and TCP candidates,
// and lines too short to say, are refused.
bool allowsCandidate(std::string_view candidate);

// The connection address of a well-formed candidate line.
std::optional<std::string> candidateAddress(std::string_view candidate);

// A UDP host candidate whose address lies in Tailscale's ranges.
bool isTailscaleHostCandidate(std::string_view candidate);

// A Tailscale host candidate with its priority raised to at least the floor and
// its fields joined by single spaces; every other text comes back unchanged.
std::string prioritizingTailscaleCandidate(std::string_view candidate);

// The description without refused candidate lines, the kept ones prioritized;
// every other line and the line separator (CR LF or LF) are kept as they were.
std::string filteringSDP(std::string_view sdp);

}  // namespace DesktopUDPPolicy

// The relay service's ICE servers as a peer connection may use them: per entry
// only the URLs DesktopUDPPolicy allows, without username, credential or TLS
// host name; entries left without a URL are dropped. An empty result leaves the
// connection with host candidates only. Every mode gives the same list.
std::vector<RelayICE> iceServers(DesktopTransportMode mode, std::span<const RelayICE> from);

}  // namespace hx
