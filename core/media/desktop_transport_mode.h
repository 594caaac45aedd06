#pragma once

#include <array>
#include <string_view>

#include "core/codec/json_codec.h"

namespace hx {

// How a peer connection carries media: only over direct UDP paths.
enum class DesktopTransportMode { direct };

template <>
struct RawValues<DesktopTransportMode> {
  static constexpr std::array table{
      std::pair{DesktopTransportMode::direct, std::string_view("direct")},
  };
};

constexpr std::string_view title(DesktopTransportMode) { return "Direct"; }

// The mode with which a connection starts.
inline constexpr DesktopTransportMode kInitialTransportAttempt = DesktopTransportMode::direct;

}  // namespace hx
