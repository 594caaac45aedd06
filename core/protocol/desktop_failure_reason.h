#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// Why a desktop connection is in trouble. Shared by the viewer's connection
// state, the host's health record, the signal message `error`, the codec
// fallback and the diagnostic report, so every layer names a cause alike.
enum class DesktopFailureReason { signaling, network, media, capture, codec, permission };

template <>
struct RawValues<DesktopFailureReason> {
  static constexpr std::array table{
      std::pair{DesktopFailureReason::signaling, std::string_view("signaling")},
      std::pair{DesktopFailureReason::network, std::string_view("network")},
      std::pair{DesktopFailureReason::media, std::string_view("media")},
      std::pair{DesktopFailureReason::capture, std::string_view("capture")},
      std::pair{DesktopFailureReason::codec, std::string_view("codec")},
      std::pair{DesktopFailureReason::permission, std::string_view("permission")},
  };
};

}  // namespace hx
