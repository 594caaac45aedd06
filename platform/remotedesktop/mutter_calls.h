#pragma once

// The requests of the compositor's remote-desktop, screen-cast and display
// interfaces that this area makes, each a blocking call on a bus thread's
// connection. Every one throws RemoteDesktopError with the compositor's
// reason when it refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_geometry.h"

struct sd_bus;

namespace hx::remotedesktop_detail {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

// How a stream shows the pointer (the interface's cursor-mode).
enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1 };

// A monitor as the compositor lays it out: its connector ("Meta-0") and where
// it lies in the desktop's global pixel space.
struct Monitor {
  std::string connector;
  display::DisplayRect bounds;
  bool primary = false;
};

// The display id of a connector: the same number whenever it is asked, so
// that a display keeps its id while it is resized or moved. A connector
// named (a virtual monitor this process made) takes its name's id.
std::uint32_t displayIDOf(const std::string& connector);
std::uint32_t displayIDOfName(const std::string& name);
// The names of this process's virtual monitors, by connector.
void nameConnector(const std::string& connector, const std::string& name);
void forgetConnector(const std::string& connector);
std::string nameOf(const std::string& connector);

std::vector<Monitor> currentMonitors(sd_bus* bus);
std::vector<display::DisplayInfo> displayInfos(const std::vector<Monitor>& monitors);

// A remote-desktop session's object path.
std::string createRemoteDesktopSession(sd_bus* bus);
std::string remoteDesktopSessionID(sd_bus* bus, const std::string& session);
// A screen-cast session, tied to a remote-desktop session's id when given
// (its streams are then the pointer's coordinate spaces, and it starts with
// that session).
std::string createScreenCastSession(sd_bus* bus, const std::optional<std::string>& remoteDesktopID);
// A stream of one monitor ("" for the primary one), or of a new virtual
// monitor sized by what the stream's consumer asks for.
std::string recordMonitor(sd_bus* bus, const std::string& session, const std::string& connector, CursorMode cursor);
std::string recordVirtual(sd_bus* bus, const std::string& session, CursorMode cursor);

// Start or Stop on `interface` of the session at `path`.
void callSession(sd_bus* bus, const char* service, const std::string& path, const char* interface,
                 const char* method);

}  // namespace hx::remotedesktop_detail
