#pragma once

// One device-simulator window that a desktop session shows instead of a
// whole display, and its geometry: where the device's screen lies in the
// window, how a point on the window becomes a point on the device's screen,
// and how that point is turned for the digitizer by the device's orientation.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/uuid.h"
#include "core/protocol/capture_surface.h"
#include "core/protocol/normalized_point.h"
#include "platform/windowlist/window_list.h"

namespace hx {

struct SimulatorWindow {
  std::uint32_t id = 0;  // the window's number in the window list
  std::int32_t pid = 0;  // the process that owns it
  WindowRect frame;      // the window's bounds, as the window list gives them
  WindowRect screen;     // the device's screen inside it, same coordinates
  Uuid deviceID;
  std::string developerDirectory;
  // "portrait", "portraitUpsideDown", "landscapeLeft" or "landscapeRight"
  // (a preference value may bring another word, used as it is).
  std::string orientation;

  friend bool operator==(const SimulatorWindow&, const SimulatorWindow&) = default;

  // The same window showing the same device the same way: a window that was
  // only moved on the desktop is the same target, one resized or turned is
  // not.
  bool isSameTarget(const SimulatorWindow& other) const;
  // The part of `screen` inside `frame`, as fractions of `frame`; all zero
  // when they do not overlap or the frame is empty.
  NormalizedRect normalizedScreenRect() const;
  // A window-normalized point as a point on the device's screen. With
  // `clamp`, each coordinate is brought into 0...1 (NaN becomes 0) and the
  // result always exists; without, a point off the screen gives nothing.
  std::optional<NormalizedPoint> screenPoint(NormalizedPoint point, bool clamp) const;
  // A device-screen point in the digitizer's frame for `orientation`.
  NormalizedPoint digitizerPoint(NormalizedPoint point) const;
  // Whether the window still exists as this window: same owner, on screen,
  // same size.
  bool isOnScreen(WindowList& windows) const;
};

}  // namespace hx
