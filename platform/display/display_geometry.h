#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hx::display {

// A rectangle of the desktop's global pixel space (the root window on X11).
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::int64_t right() const { return std::int64_t(x) + width; }
  std::int64_t bottom() const { return std::int64_t(y) + height; }
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// One display the desktop shows: a monitor of a physical output, or a virtual
// display. On X11 its identifier is the atom of the RandR monitor's name,
// which stays the same while the display is resized or moved.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  DisplayRect bounds;
  std::uint32_t widthMillimeters = 0;
  std::uint32_t heightMillimeters = 0;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// Where the desktop's displays are: what input mapping and screen capture
// need. Safe to call from any one thread at a time.
class DisplayGeometry {
 public:
  virtual ~DisplayGeometry() = default;

  // The displays now online, in the window system's order.
  virtual std::vector<DisplayInfo> displays() = 0;

  std::optional<DisplayInfo> display(std::uint32_t id) {
    for (auto& d : displays()) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }
};

}  // namespace hx::display
