#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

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
