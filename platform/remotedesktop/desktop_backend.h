#pragma once

#include <memory>
#include <string>

#include "platform/display/display_geometry.h"
#include "platform/permissions/permission_probe.h"

namespace hx {

// Which window system's facilities serve the desktop sessions.
enum class DesktopBackend {
  // An X11 session: XShm, XTest, the X clipboard, RandR.
  x11,
  // GNOME on Wayland: the compositor's own remote-desktop interfaces.
  gnomeWayland,
  // A Wayland desktop whose screen is shared through the desktop portal (the
  // person approves it once); the keyboard, mouse, clipboard and displays
  // only where GNOME's own interfaces are there too.
  portalWayland,
  // Another Wayland desktop, which none of Halvix's backends serves.
  otherWayland,
  // No desktop at all (a console login, a service).
  none,
};

// What the session tells about itself.
struct SessionFacts {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string x11Display;      // DISPLAY (XWayland's on a Wayland desktop)
  // Whether the session bus has the compositor's screen-cast and
  // remote-desktop interfaces.
  bool compositorRemoteDesktop = false;
  // Whether the session bus offers the desktop portal.
  bool desktopPortal = false;
  // Whether the person asked for the portal's screen sharing even where the
  // compositor's own is there (HALVIX_SCREEN_SHARING=portal).
  bool portalPreferred = false;

  // This process's session; asks the session bus.
  static SessionFacts current();
};

// A Wayland session is served only through its compositor, never through
// XWayland, whose X server sees none of the Wayland windows.
DesktopBackend chooseDesktopBackend(const SessionFacts& facts);
// This process's backend, chosen once from SessionFacts::current() at the
// first call: the host and its views name the same one.
DesktopBackend processDesktopBackend();

// The displays of a GNOME Wayland session, asked of the compositor at each call.
std::shared_ptr<display::DisplayGeometry> makeMutterDisplayGeometry();

// The screen can be shared when the desktop portal answers on the session
// bus; input can be injected only through the compositor's own
// remote-desktop interface.
class PortalPermissionProbe final : public PermissionProbe {
 public:
  // Why desktop sessions are refused where there is no such interface.
  static constexpr const char* noInputText =
      "This desktop shares its screen with Halvix Host through the desktop portal, which offers no keyboard and "
      "mouse control here. Sign in to a GNOME session on Wayland, or to an X11 session, to view and control this "
      "computer.";

  bool screenRecording() const override;
  bool accessibility() const override;
};

// The screen can be shared and input injected when the compositor's
// screen-cast and remote-desktop interfaces answer on the session bus.
class MutterPermissionProbe final : public PermissionProbe {
 public:
  bool screenRecording() const override;
  bool accessibility() const override;
};

}  // namespace hx
