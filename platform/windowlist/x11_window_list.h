#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "platform/windowlist/window_list.h"

namespace hx {

class WindowListError : public Error {
 public:
  using Error::Error;
};

// The window list of an X11 desktop, as the window manager publishes it
// (EWMH): _NET_CLIENT_LIST_STACKING for the order, or the root window's
// children where no window manager runs; _NET_WM_PID for the owner,
// WM_CLASS for its identifier, _NET_WM_NAME (else WM_NAME) for the title.
// A window is on screen while it is viewable and not hidden; the desktop
// window is left out, and docks, desktops and windows kept above or below
// the others are not in the normal layer.
class X11WindowList : public WindowList {
 public:
  // Connects to `display` (DISPLAY when empty); throws WindowListError.
  explicit X11WindowList(const std::string& display = {});
  ~X11WindowList() override;
  X11WindowList(const X11WindowList&) = delete;
  X11WindowList& operator=(const X11WindowList&) = delete;

  std::optional<std::vector<WindowInfo>> onScreenWindows() override;
  // _NET_ACTIVE_WINDOW, else the top-level window holding the input focus.
  std::optional<WindowInfo> activeWindow() override;
  std::optional<WindowInfo> window(std::uint32_t number) override;

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace hx
