#pragma once

#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// Whether this machine has a live Tailscale tunnel, and its addresses.
struct TailscaleStatus {
  bool isActive = false;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<std::string> interfaceName;

  // The address to show a user: IPv4 when there is one, else IPv6.
  std::optional<std::string> displayAddress() const { return ipv4 ? ipv4 : ipv6; }

  Json toJson() const;
  static TailscaleStatus fromJson(const Json& json);
  friend bool operator==(const TailscaleStatus&, const TailscaleStatus&) = default;
};

}  // namespace hx
