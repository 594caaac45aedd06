#pragma once

#include <array>
#include <string_view>

#include "core/codec/json_codec.h"

namespace hx {

// Whether the console session is locked, as the host reads it.
enum class DesktopLockState { locked, unlocked, unknown };

template <>
struct RawValues<DesktopLockState> {
  static constexpr std::array table{
      std::pair{DesktopLockState::locked, std::string_view("locked")},
      std::pair{DesktopLockState::unlocked, std::string_view("unlocked")},
      std::pair{DesktopLockState::unknown, std::string_view("unknown")},
  };
};

}  // namespace hx
