#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/trust/relay_ice.h"

namespace hx {

// How a peer connection carries media: only over direct UDP paths.
enum class DesktopTransportMode { direct };

template <>
struct RawValues<DesktopTransportMode> {
  static constexpr std::array table{
      std::pair{DesktopTransportMode::direct, std::string_view("direct")},
  };
};

// Lists identify a mode by its raw value.
constexpr std::string_view id(DesktopTransportMode mode) { return rawValue(mode); }

constexpr std::string_view title(DesktopTransportMode) { return "Direct"; }

// The mode with which a connection starts.
inline constexpr DesktopTransportMode kInitialTransportAttempt = DesktopTransportMode::direct;

// The relay service's ICE servers as a peer connection may use them: per entry
// only the URLs DesktopUDPPolicy allows, without username, credential or TLS
// host name; entries left without a URL are dropped. An empty result leaves the
// connection with host candidates only. Every mode gives the same list.
std::vector<RelayICE> iceServers(DesktopTransportMode mode, std::span<const RelayICE> from);

}  // namespace hx
