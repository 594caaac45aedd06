#include "platform/remotedesktop/desktop_backend.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"
#include "platform/remotedesktop/portal_screen_capture.h"

namespace hx {

namespace {

using namespace remotedesktop_detail;

std::string environment(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

// Whether `name` has an owner on this process's session bus.
bool sessionBusHas(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                     sd_bus_message_read(reply, "b", &owned) >= 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return asked && owned != 0;
}

class MutterDisplayGeometry final : public display::DisplayGeometry {
 public:
  MutterDisplayGeometry() : bus_("display geometry") {}
  std::vector<display::DisplayInfo> displays() override {
    try {
      return displayInfos(bus_.run([](sd_bus* bus) { return currentMonitors(bus); }));
    } catch (const std::exception&) {
      return {};
    }
  }

 private:
  BusThread bus_;
};

}  // namespace

SessionFacts SessionFacts::current() {
  SessionFacts facts{environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"), environment("DISPLAY")};
  facts.compositorRemoteDesktop = sessionBusHas(kScreenCastName) && sessionBusHas(kRemoteDesktopName);
  // Only a Wayland desktop is worth asking for the portal.
  const DesktopBackend without = chooseDesktopBackend(facts);
  facts.desktopPortal = (without == DesktopBackend::gnomeWayland || without == DesktopBackend::otherWayland) &&
                        capture::desktopPortalAvailable();
  facts.portalPreferred = environment("HALVIX_SCREEN_SHARING") == "portal";
  return facts;
}

DesktopBackend chooseDesktopBackend(const SessionFacts& facts) {
  const bool wayland = facts.sessionType == "wayland" || (facts.sessionType != "x11" && !facts.waylandDisplay.empty());
  if (wayland) {
    if (facts.compositorRemoteDesktop && !(facts.portalPreferred && facts.desktopPortal))
      return DesktopBackend::gnomeWayland;
    return facts.desktopPortal ? DesktopBackend::portalWayland : DesktopBackend::otherWayland;
  }
  if (!facts.x11Display.empty()) return DesktopBackend::x11;
  return DesktopBackend::none;
}

DesktopBackend processDesktopBackend() {
  static const DesktopBackend backend = chooseDesktopBackend(SessionFacts::current());
  return backend;
}

std::shared_ptr<display::DisplayGeometry> makeMutterDisplayGeometry() {
  return std::make_shared<MutterDisplayGeometry>();
}

bool PortalPermissionProbe::screenRecording() const { return capture::desktopPortalAvailable(); }

bool PortalPermissionProbe::accessibility() const { return sessionBusHas(kRemoteDesktopName); }

bool MutterPermissionProbe::screenRecording() const { return sessionBusHas(kScreenCastName); }

bool MutterPermissionProbe::accessibility() const { return sessionBusHas(kRemoteDesktopName); }

}  // namespace hx
