#include "platform/remotedesktop/mutter_calls.h"

#include <systemd/sd-bus.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "platform/remotedesktop/bus_thread.h"

namespace hx::remotedesktop_detail {

namespace {

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

std::string objectPathReply(sd_bus_message* reply, const std::string& what) {
  const char* path = nullptr;
  check(sd_bus_message_read(reply, "o", &path), nullptr, what);
  return path;
}

// A stream's properties: only the cursor mode.
std::string record(sd_bus* bus, const std::string& session, const char* method, const std::string* connector,
                   CursorMode cursor) {
  const std::string what = std::string("Screen cast ") + method;
  Message call;
  check(sd_bus_message_new_method_call(bus, &call.m, kScreenCastName, session.c_str(), kScreenCastSession, method),
        nullptr, what);
  if (connector != nullptr) check(sd_bus_message_append(call.m, "s", connector->c_str()), nullptr, what);
  check(sd_bus_message_append(call.m, "a{sv}", 1, "cursor-mode", "u", std::uint32_t(cursor)), nullptr, what);
  BusError error;
  Message reply;
  check(sd_bus_call(bus, call.m, 0, &error.e, &reply.m), &error.e.message, what);
  return objectPathReply(reply.m, what);
}

// Skips the rest of the container being read.
void skip(sd_bus_message* m, const char* types) { check(sd_bus_message_skip(m, types), nullptr, "Reading the displays"); }

struct ModeSize {
  int width = 0;
  int height = 0;
};

// One monitor of GetCurrentState: ((ssss) a(siiddada{sv}) a{sv}) -> its
// connector and the size of its current mode.
std::pair<std::string, ModeSize> readMonitor(sd_bus_message* m) {
  const std::string what = "Reading the displays";
  check(sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}"), nullptr, what);
  const char* connector = nullptr;
  check(sd_bus_message_read(m, "(ssss)", &connector, nullptr, nullptr, nullptr), nullptr, what);
  std::string name = connector;
  ModeSize current;
  check(sd_bus_message_enter_container(m, 'a', "(siiddada{sv})"), nullptr, what);
  while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
    const char* id = nullptr;
    int width = 0;
    int height = 0;
    double refresh = 0;
    double preferredScale = 0;
    check(sd_bus_message_read(m, "siidd", &id, &width, &height, &refresh, &preferredScale), nullptr, what);
    skip(m, "ad");
    bool isCurrent = false;
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), nullptr, what);
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      check(sd_bus_message_read(m, "s", &key), nullptr, what);
      if (std::string(key) == "is-current") {
        int value = 0;
        check(sd_bus_message_read(m, "v", "b", &value), nullptr, what);
        isCurrent = value != 0;
      } else {
        skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    if (isCurrent) current = {width, height};
  }
  sd_bus_message_exit_container(m);
  skip(m, "a{sv}");
  sd_bus_message_exit_container(m);
  return {name, current};
}

}  // namespace

namespace {

std::mutex namesMutex;
std::map<std::string, std::string>& connectorNames() {
  static std::map<std::string, std::string> names;
  return names;
}

}  // namespace

void nameConnector(const std::string& connector, const std::string& name) {
  std::lock_guard lock(namesMutex);
  connectorNames()[connector] = name;
}

void forgetConnector(const std::string& connector) {
  std::lock_guard lock(namesMutex);
  connectorNames().erase(connector);
}

std::string nameOf(const std::string& connector) {
  std::lock_guard lock(namesMutex);
  const auto found = connectorNames().find(connector);
  return found != connectorNames().end() ? found->second : connector;
}

std::uint32_t displayIDOf(const std::string& connector) { return displayIDOfName(nameOf(connector)); }

std::uint32_t displayIDOfName(const std::string& name) {
  // FNV-1a: small, and stable across runs and builds.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

std::vector<Monitor> currentMonitors(sd_bus* bus) {
  const std::string what = "Reading the displays";
  BusError error;
  Message reply;
  check(sd_bus_call_method(bus, kDisplayConfigName, "/org/gnome/Mutter/DisplayConfig", kDisplayConfigName,
                           "GetCurrentState", &error.e, &reply.m, ""),
        &error.e.message, what);
  sd_bus_message* m = reply.m;
  std::uint32_t serial = 0;
  check(sd_bus_message_read(m, "u", &serial), nullptr, what);
  std::map<std::string, ModeSize> sizes;
  check(sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})"), nullptr, what);
  while (!sd_bus_message_at_end(m, false)) sizes.insert(readMonitor(m));
  sd_bus_message_exit_container(m);

  struct Logical {
    int x = 0;
    int y = 0;
    double scale = 1;
    bool primary = false;
    std::vector<std::string> connectors;
  };
  std::vector<Logical> logical;
  check(sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})"), nullptr, what);
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    Logical l;
    std::uint32_t transform = 0;
    int primary = 0;
    check(sd_bus_message_read(m, "iidub", &l.x, &l.y, &l.scale, &transform, &primary), nullptr, what);
    l.primary = primary != 0;
    check(sd_bus_message_enter_container(m, 'a', "(ssss)"), nullptr, what);
    const char* connector = nullptr;
    while (sd_bus_message_read(m, "(ssss)", &connector, nullptr, nullptr, nullptr) > 0) l.connectors.emplace_back(connector);
    sd_bus_message_exit_container(m);
    skip(m, "a{sv}");
    sd_bus_message_exit_container(m);
    logical.push_back(std::move(l));
  }
  sd_bus_message_exit_container(m);
  // Layout mode 1 places monitors in logical pixels (the mode's size over the
  // scale), 2 in the mode's own pixels; mutter's default is the latter.
  std::uint32_t layoutMode = 2;
  check(sd_bus_message_enter_container(m, 'a', "{sv}"), nullptr, what);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read(m, "s", &key), nullptr, what);
    if (std::string(key) == "layout-mode") {
      check(sd_bus_message_read(m, "v", "u", &layoutMode), nullptr, what);
    } else {
      skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);

  std::vector<Monitor> monitors;
  for (const auto& l : logical) {
    for (const auto& connector : l.connectors) {
      const auto size = sizes.find(connector);
      if (size == sizes.end() || size->second.width <= 0) continue;
      const double scale = layoutMode == 1 && l.scale > 0 ? l.scale : 1;
      monitors.push_back({connector,
                          {l.x, l.y, std::uint32_t(std::lround(size->second.width / scale)),
                           std::uint32_t(std::lround(size->second.height / scale))},
                          l.primary});
    }
  }
  return monitors;
}

std::vector<display::DisplayInfo> displayInfos(const std::vector<Monitor>& monitors) {
  std::vector<display::DisplayInfo> infos;
  for (const auto& monitor : monitors) {
    infos.push_back({.id = displayIDOf(monitor.connector),
                     .name = nameOf(monitor.connector),
                     .bounds = monitor.bounds,
                     .primary = monitor.primary});
  }
  return infos;
}

std::string createRemoteDesktopSession(sd_bus* bus) {
  const std::string what = "Starting a remote-desktop session";
  BusError error;
  Message reply;
  check(sd_bus_call_method(bus, kRemoteDesktopName, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktopName,
                           "CreateSession", &error.e, &reply.m, ""),
        &error.e.message, what);
  return objectPathReply(reply.m, what);
}

std::string remoteDesktopSessionID(sd_bus* bus, const std::string& session) {
  BusError error;
  char* id = nullptr;
  check(sd_bus_get_property_string(bus, kRemoteDesktopName, session.c_str(), kRemoteDesktopSession, "SessionId",
                                   &error.e, &id),
        &error.e.message, "Reading the remote-desktop session's id");
  std::string result = id;
  free(id);
  return result;
}

std::string createScreenCastSession(sd_bus* bus, const std::optional<std::string>& remoteDesktopID) {
  const std::string what = "Starting a screen-cast session";
  BusError error;
  Message reply;
  int r = 0;
  if (remoteDesktopID) {
    r = sd_bus_call_method(bus, kScreenCastName, "/org/gnome/Mutter/ScreenCast", kScreenCastName, "CreateSession",
                           &error.e, &reply.m, "a{sv}", 1, "remote-desktop-session-id", "s", remoteDesktopID->c_str());
  } else {
    r = sd_bus_call_method(bus, kScreenCastName, "/org/gnome/Mutter/ScreenCast", kScreenCastName, "CreateSession",
                           &error.e, &reply.m, "a{sv}", 0);
  }
  check(r, &error.e.message, what);
  return objectPathReply(reply.m, what);
}

std::string recordMonitor(sd_bus* bus, const std::string& session, const std::string& connector, CursorMode cursor) {
  return record(bus, session, "RecordMonitor", &connector, cursor);
}

std::string recordVirtual(sd_bus* bus, const std::string& session, CursorMode cursor) {
  return record(bus, session, "RecordVirtual", nullptr, cursor);
}

void callSession(sd_bus* bus, const char* service, const std::string& path, const char* interface,
                 const char* method) {
  BusError error;
  check(sd_bus_call_method(bus, service, path.c_str(), interface, method, &error.e, nullptr, ""), &error.e.message,
        std::string(method) + " of " + interface);
}

}  // namespace hx::remotedesktop_detail
