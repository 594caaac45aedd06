#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// The three experience modes a viewer offers for a remote desktop.
enum class DesktopExperienceMode { automatic, text, economy };

template <>
struct RawValues<DesktopExperienceMode> {
  static constexpr std::array table{
      std::pair{DesktopExperienceMode::automatic, std::string_view("automatic")},
      std::pair{DesktopExperienceMode::text, std::string_view("text")},
      std::pair{DesktopExperienceMode::economy, std::string_view("economy")},
  };
};

// Lists identify a mode by its raw value.
constexpr std::string_view id(DesktopExperienceMode mode) { return rawValue(mode); }

constexpr std::string_view title(DesktopExperienceMode mode) {
  switch (mode) {
    case DesktopExperienceMode::automatic:
      return "Auto";
    case DesktopExperienceMode::text:
      return "Sharp";
    case DesktopExperienceMode::economy:
      return "Data saver";
  }
  return {};
}

}  // namespace hx
