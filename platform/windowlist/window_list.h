#pragma once

// The desktop's list of top-level windows, as the window manager publishes
// it: which windows are on screen, front to back, whose they are, their
// titles and bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hx {

// A rectangle in the desktop's global coordinates (origin top left).
struct WindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct WindowInfo {
  // Layer of ordinary application windows; panels, docks and windows kept
  // above or below the others have another one.
  static constexpr int kNormalLayer = 0;

  std::uint32_t number = 0;   // the window's identifier in the window system
  std::int32_t ownerPid = 0;  // the owning process; 0 when unknown
  // The owning application's identifier (on X11 the class of WM_CLASS).
  std::string ownerIdentifier;
  std::optional<std::string> name;  // the title
  std::optional<WindowRect> bounds;
  int layer = kNormalLayer;
  bool onScreen = false;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;

  // The windows on screen, front to back, without the desktop itself;
  // nothing when the list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> onScreenWindows() = 0;
  // The one window `number`, on screen or not; nothing when it is gone.
  virtual std::optional<WindowInfo> window(std::uint32_t number) = 0;
  // The top-level window that has the keyboard (the one a copy chord goes
  // to); nothing when none has or it cannot be read.
  virtual std::optional<WindowInfo> activeWindow() { return std::nullopt; }
};

}  // namespace hx
