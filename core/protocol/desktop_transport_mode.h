#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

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
inline constexpr DesktopTransportMode initialTransportAttempt = DesktopTransportMode::direct;

}  // namespace hx
