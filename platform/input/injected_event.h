#pragma once

// The events the input injector hands to an event sink: what to press, move
// or type, already resolved to the desktop's pixels and key symbols, and
// nothing about how a window system posts them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/protocol/key_modifiers.h"

namespace hx::input {

// A position in the desktop's global pixel space (the root window on X11).
// Fractions are kept; a backend rounds them to its own grid.
struct DesktopPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// The three button kinds a remote device can press: index 0 is the primary
// button, 1 the secondary, every other index the middle ("other") one.
enum class MouseButton { left, right, other };

// Every event carries the modifiers the remote user holds (`flags`, only the
// five named members count) and the marker that tells host-injected input
// from local input where the window system can carry one.
struct PointerMoved {
  DesktopPoint at;
  // Set when a button is held: the move is a drag of that button.
  std::optional<MouseButton> dragging;
  KeyModifiers flags;
  std::int64_t marker = 0;
  friend bool operator==(const PointerMoved&, const PointerMoved&) = default;
};

struct ButtonChanged {
  MouseButton button = MouseButton::left;
  bool down = false;
  DesktopPoint at;
  // 1 for a single click, 2 for the second press of a double click, ...
  std::int64_t clicks = 1;
  KeyModifiers flags;
  std::int64_t marker = 0;
  friend bool operator==(const ButtonChanged&, const ButtonChanged&) = default;
};

// Whole pixels to scroll; positive y scrolls up (towards the top of the
// content), positive x scrolls left. Posted even when both are 0, so a
// gesture's phases reach the desktop.
struct WheelScrolled {
  std::int32_t pixelsY = 0;
  std::int32_t pixelsX = 0;
  // Gesture phase as a bit: 0 none, 1 began, 2 changed, 4 ended, 8 cancelled.
  std::int64_t scrollPhase = 0;
  // Momentum phase: 0 none, 1 begin, 2 continue, 3 end.
  std::int64_t momentumPhase = 0;
  std::optional<DesktopPoint> at;
  KeyModifiers flags;
  std::int64_t marker = 0;
  friend bool operator==(const WheelScrolled&, const WheelScrolled&) = default;
};

// A key by its key symbol (X11 keysym numbering: the key's name on a US
// layout, e.g. 0x61 "a", 0xff0d Return, 0xffe1 Shift_L).
struct KeyChanged {
  std::uint32_t keysym = 0;
  bool down = false;
  // A modifier or Caps Lock key: the event changes `flags` rather than
  // typing; after it the desktop's modifiers match `flags`.
  bool flagsChanged = false;
  bool autorepeat = false;
  KeyModifiers flags;
  std::int64_t marker = 0;
  friend bool operator==(const KeyChanged&, const KeyChanged&) = default;
};

// A string typed as it is, whatever the keyboard layout; no modifiers apply.
struct TextTyped {
  std::u16string text;
  // True for the press half, false for the release half of the pair the
  // injector posts; a backend types the string once, on the press.
  bool down = true;
  std::int64_t marker = 0;
  friend bool operator==(const TextTyped&, const TextTyped&) = default;
};

using InjectedEvent = std::variant<PointerMoved, ButtonChanged, WheelScrolled, KeyChanged, TextTyped>;

}  // namespace hx::input
