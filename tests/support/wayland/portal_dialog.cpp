#include "tests/support/wayland/portal_dialog.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace hx::test {
namespace {

constexpr int kStepMs = 50;
// The dialog's tree is a few dozen objects deep and wide; the walk stops
// well beyond that.
constexpr int kDepthLimit = 24;
constexpr int kObjectLimit = 2'000;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

struct Object {
  std::string name;  // the owning connection
  std::string path;
};

bool connect(Bus& b, const std::string& address) {
  return sd_bus_new(&b.bus) >= 0 && sd_bus_set_address(b.bus, address.c_str()) >= 0 &&
         sd_bus_set_bus_client(b.bus, 1) >= 0 && sd_bus_start(b.bus) >= 0;
}

std::vector<Object> children(sd_bus* bus, const Object& of) {
  Reply reply;
  std::vector<Object> out;
  if (sd_bus_call_method(bus, of.name.c_str(), of.path.c_str(), kAccessible, "GetChildren", nullptr, &reply.m, "") < 0 ||
      sd_bus_message_enter_container(reply.m, 'a', "(so)") <= 0) {
    return out;
  }
  const char* name = nullptr;
  const char* path = nullptr;
  while (sd_bus_message_read(reply.m, "(so)", &name, &path) > 0) out.push_back({name, path});
  return out;
}

std::string text(sd_bus* bus, const Object& of, const char* method) {
  Reply reply;
  const char* value = nullptr;
  if (sd_bus_call_method(bus, of.name.c_str(), of.path.c_str(), kAccessible, method, nullptr, &reply.m, "") < 0 ||
      sd_bus_message_read(reply.m, "s", &value) < 0 || value == nullptr) {
    return "";
  }
  return value;
}

std::string name(sd_bus* bus, const Object& of) {
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, of.name.c_str(), of.path.c_str(), kAccessible, "Name", nullptr, &value) < 0)
    return "";
  std::string out = value != nullptr ? value : "";
  free(value);
  return out;
}

// The first object under `root` (depth first) for which `match` holds.
std::optional<Object> find(sd_bus* bus, const Object& root, const std::function<bool(const Object&)>& match) {
  std::vector<std::pair<Object, int>> pending = {{root, 0}};
  for (int visited = 0; !pending.empty() && visited < kObjectLimit; ++visited) {
    auto [object, depth] = pending.back();
    pending.pop_back();
    if (match(object)) return object;
    if (depth >= kDepthLimit) continue;
    auto below = children(bus, object);
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back({*it, depth + 1});
  }
  return std::nullopt;
}

// The portal's "Screen Share" window, under the GNOME portal's application.
std::optional<Object> dialogWindow(sd_bus* bus) {
  for (const auto& app : children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    if (name(bus, app) != "xdg-desktop-portal-gnome") continue;
    for (const auto& window : children(bus, app)) {
      if (text(bus, window, "GetRoleName") == "window" && name(bus, window) == "Screen Share") return window;
    }
  }
  return std::nullopt;
}

// The accessibility bus's own address, which the session bus names (and
// starts it when asked first).
std::string accessibilityAddress(const std::string& sessionBus) {
  Bus session;
  Reply reply;
  const char* address = nullptr;
  if (!connect(session, sessionBus) ||
      sd_bus_call_method(session.bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                         &reply.m, "") < 0 ||
      sd_bus_message_read(reply.m, "s", &address) < 0 || address == nullptr) {
    return "";
  }
  return address;
}

}  // namespace

PortalDialog::PortalDialog(const MutterSession& session) : busAddress_(session.busAddress()) {}

bool PortalDialog::available() {
  for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome",
                              "/usr/libexec/at-spi-bus-launcher"}) {
    if (access(program, X_OK) != 0) return false;
  }
  return true;
}

bool PortalDialog::shown() {
  Bus a11y;
  const std::string address = accessibilityAddress(busAddress_);
  return !address.empty() && connect(a11y, address) && dialogWindow(a11y.bus).has_value();
}

bool PortalDialog::approve(int limitMs) { return press(true, limitMs); }

bool PortalDialog::decline(int limitMs) { return press(false, limitMs); }

bool PortalDialog::press(bool share, int limitMs) {
  const std::string address = accessibilityAddress(busAddress_);
  Bus a11y;
  if (address.empty() || !connect(a11y, address)) return false;
  sd_bus* bus = a11y.bus;
  for (int waited = 0; waited <= limitMs; waited += kStepMs) {
    if (const auto window = dialogWindow(bus)) {
      const auto list = find(bus, *window, [&](const Object& o) { return text(bus, o, "GetRoleName") == "list"; });
      const auto button = [&](const char* label) {
        return find(bus, *window, [&](const Object& o) {
          return text(bus, o, "GetRoleName") == "button" && name(bus, o).find(label) != std::string::npos;
        });
      };
      const auto cancel = button("Cancel");
      if (!share && cancel) {
        Reply clicked;
        return sd_bus_call_method(bus, cancel->name.c_str(), cancel->path.c_str(), "org.a11y.atspi.Action",
                                  "DoAction", nullptr, &clicked.m, "i", 0) >= 0;
      }
      const auto shareButton = button("Share");
      if (share && list && shareButton) {
        Reply selected;
        Reply clicked;
        int ok = 0;
        // Share stays insensitive until a screen is picked.
        return sd_bus_call_method(bus, list->name.c_str(), list->path.c_str(), "org.a11y.atspi.Selection",
                                  "SelectChild", nullptr, &selected.m, "i", 0) >= 0 &&
               sd_bus_message_read(selected.m, "b", &ok) >= 0 && ok != 0 &&
               sd_bus_call_method(bus, shareButton->name.c_str(), shareButton->path.c_str(), "org.a11y.atspi.Action",
                                  "DoAction", nullptr, &clicked.m, "i", 0) >= 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
  return false;
}

}  // namespace hx::test
