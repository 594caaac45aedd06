#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"

namespace hx {

// The viewer's game-controller mapping: whether controller input becomes
// remote input at all, which target each control triggers, the dead zone and
// the pointer speed. Kept on this device only, in the user defaults under
// `storageKey` as JSON data.
//
// Targets: "k<n>" the key of USB HID keyboard usage n, "m<n>" pointer button
// n, "up"/"down"/"left"/"right" pointer motion, "none" nothing. Any other
// text is kept as it is (and triggers nothing).
struct GamepadProfile {
  static constexpr std::string_view storageKey = "gamepad.mapping.v1";

  struct CatalogEntry {
    std::string identifier;
    std::string label;
  };

  // The 23 control names, in the order controls are read and listed.
  static const std::vector<std::string>& controls();
  // One member per control.
  static const std::map<std::string, std::string>& defaultBindings();
  // The 69 targets the mapping page offers, in the order it offers them.
  static const std::vector<CatalogEntry>& catalog();

  bool enabled = false;
  // By control name; names outside `controls()` are kept and saved back.
  std::map<std::string, std::string> bindings = defaultBindings();
  double deadzone = 0.2;
  double sensitivity = 0.6;

  // Compact JSON with exactly the four members.
  Bytes encode() const;
  // All or nothing: invalid JSON, a missing member or one of the wrong type
  // gives nothing. Members with other names are ignored.
  static std::optional<GamepadProfile> decode(ByteView data);

  friend bool operator==(const GamepadProfile&, const GamepadProfile&) = default;
};

}  // namespace hx
