#include "core/media/tailscale_detector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "core/codec/unicode_text.h"

namespace hx::TailscaleDetector {
namespace {

constexpr std::uint32_t requiredFlags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING;

std::string_view normalized(std::string_view address) {
  address = Unicode::trimWhitespaceAndNewlines(address);
  return address.substr(0, address.find('%'));
}

template <int Family, std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> parse(std::string_view address) {
  // inet_pton wants a terminated string; anything longer than an IPv6 text is no address.
  if (address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::copy(address.begin(), address.end(), text);
  std::array<std::uint8_t, Size> bytes{};
  if (inet_pton(Family, text, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

auto parseIPv4(std::string_view address) { return parse<AF_INET, 4>(normalized(address)); }
auto parseIPv6(std::string_view address) { return parse<AF_INET6, 16>(normalized(address)); }

bool inTailscaleIPv4Range(const std::array<std::uint8_t, 4>& b) {
  return b[0] == 100 && (b[1] & 0xC0) == 0x40;
}

bool inTailscaleIPv6Range(const std::array<std::uint8_t, 16>& b) {
  constexpr std::array<std::uint8_t, 6> prefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

}  // namespace

bool isTailscaleIPv4(std::string_view address) {
  const auto bytes = parseIPv4(address);
  return bytes && inTailscaleIPv4Range(*bytes);
}

bool isTailscaleIPv6(std::string_view address) {
  const auto bytes = parseIPv6(address);
  return bytes && inTailscaleIPv6Range(*bytes);
}

bool isTailscaleAddress(std::string_view address) {
  return isTailscaleIPv4(address) || isTailscaleIPv6(address);
}

bool isLANAddress(std::string_view address) {
  if (isTailscaleAddress(address)) return false;
  if (const auto b = parseIPv4(address)) {
    return (*b)[0] == 10 || (*b)[0] == 127 || ((*b)[0] == 169 && (*b)[1] == 254) ||
           ((*b)[0] == 172 && ((*b)[1] & 0xF0) == 16) || ((*b)[0] == 192 && (*b)[1] == 168);
  }
  if (const auto b = parseIPv6(address)) {
    constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool uniqueLocal = (*b)[0] == 0xfc || (*b)[0] == 0xfd;
    const bool linkLocal = (*b)[0] == 0xfe && ((*b)[1] & 0xC0) == 0x80;
    return uniqueLocal || linkLocal || *b == loopback;
  }
  return false;
}

bool isEligibleTunnelInterface(std::string_view name, std::uint32_t flags,
                               TunnelNamePrefixes prefixes) {
  const bool tunnelName = std::any_of(prefixes.begin(), prefixes.end(),
                                      [name](auto prefix) { return name.starts_with(prefix); });
  return tunnelName && (flags & requiredFlags) == requiredFlags && (flags & IFF_LOOPBACK) == 0;
}

std::vector<TailscaleInterfaceRecord> enumerateInterfaces() {
  std::vector<TailscaleInterfaceRecord> records;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return records;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST] = {};
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    records.push_back({entry->ifa_name, entry->ifa_flags, host});
  }
  freeifaddrs(list);
  return records;
}

TailscaleStatus detect(const std::vector<TailscaleInterfaceRecord>& records,
                       TunnelNamePrefixes prefixes) {
  struct Tunnel {
    std::string name;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
  };
  std::vector<Tunnel> tunnels;  // in the order first seen
  const auto tunnelNamed = [&tunnels](const std::string& name) -> Tunnel& {
    auto it = std::find_if(tunnels.begin(), tunnels.end(),
                           [&name](const Tunnel& t) { return t.name == name; });
    return it != tunnels.end() ? *it : tunnels.emplace_back(Tunnel{name, {}, {}});
  };

  for (const auto& record : records) {
    if (!isEligibleTunnelInterface(record.name, record.flags, prefixes)) continue;
    const std::string address(normalized(record.address));
    if (isTailscaleIPv4(address)) {
      Tunnel& tunnel = tunnelNamed(record.name);
      if (!tunnel.ipv4) tunnel.ipv4 = address;
    } else if (isTailscaleIPv6(address)) {
      Tunnel& tunnel = tunnelNamed(record.name);
      if (!tunnel.ipv6) tunnel.ipv6 = address;
    }
  }
  if (tunnels.empty()) return {};

  auto chosen = std::find_if(tunnels.begin(), tunnels.end(),
                             [](const Tunnel& t) { return t.ipv4 && t.ipv6; });
  if (chosen == tunnels.end()) {
    chosen = std::find_if(tunnels.begin(), tunnels.end(), [](const Tunnel& t) { return t.ipv4; });
  }
  if (chosen == tunnels.end()) chosen = tunnels.begin();
  return TailscaleStatus{true, chosen->ipv4, chosen->ipv6, chosen->name};
}

TailscaleStatus currentStatus(TunnelNamePrefixes prefixes) {
  return detect(enumerateInterfaces(), prefixes);
}

}  // namespace hx::TailscaleDetector
