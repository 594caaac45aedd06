#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/tailscale_status.h"

namespace hx {

// One address of one network interface, as the system lists it.
struct TailscaleInterfaceRecord {
  std::string name;
  std::uint32_t flags = 0;
  // Numeric text; an IPv6 address may carry "%" and a zone.
  std::string address;

  friend bool operator==(const TailscaleInterfaceRecord&,
                         const TailscaleInterfaceRecord&) = default;
};

// Recognises Tailscale addresses by their ranges and finds the local tunnel by
// looking at the network interfaces; Tailscale itself is never asked.
namespace TailscaleDetector {

// Name prefixes of the interfaces that may be the tunnel: "utun" where the
// tunnel is a kernel utun device, "tailscale" for the Linux daemon's
// "tailscale0". Callers with a renamed tunnel pass their own list.
inline constexpr std::array<std::string_view, 2> defaultTunnelNamePrefixes{"utun", "tailscale"};
using TunnelNamePrefixes = std::span<const std::string_view>;

// Address tests. Text is trimmed and cut at the first "%" before parsing; only
// full numeric forms are addresses.
bool isTailscaleIPv4(std::string_view address);  // 100.64.0.0/10
bool isTailscaleIPv6(std::string_view address);  // fd7a:115c:a1e0::/48
bool isTailscaleAddress(std::string_view address);
// Private, link-local and loopback ranges of either family, Tailscale's excluded.
bool isLANAddress(std::string_view address);

// A tunnel-named interface that is up, running and point-to-point, and not loopback.
bool isEligibleTunnelInterface(std::string_view name, std::uint32_t flags,
                               TunnelNamePrefixes prefixes = defaultTunnelNamePrefixes);

// One record per IPv4 or IPv6 address of every interface, in the system's order;
// empty when the system cannot list them.
std::vector<TailscaleInterfaceRecord> enumerateInterfaces();

// Chooses the tunnel: the first with Tailscale addresses of both families, else
// the first with an IPv4 one, else the first with any.
TailscaleStatus detect(const std::vector<TailscaleInterfaceRecord>& records,
                       TunnelNamePrefixes prefixes = defaultTunnelNamePrefixes);

TailscaleStatus currentStatus(TunnelNamePrefixes prefixes = defaultTunnelNamePrefixes);

}  // namespace TailscaleDetector
}  // namespace hx
