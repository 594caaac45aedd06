#include <systemd/sd-bus.h>

#include <memory>

#include "platform/notify/desktop_notifier.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger notifyLog("notify");

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct ErrorSlot {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorSlot() { sd_bus_error_free(&error); }
};

std::unique_ptr<sd_bus, BusUnref> openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return std::unique_ptr<sd_bus, BusUnref>(bus);
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  std::unique_ptr<sd_bus, BusUnref> owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

}  // namespace

bool FreedesktopNotifier::notify(const std::string& title, const std::string& body) {
  auto bus = openBus(address_);
  if (!bus) {
    notifyLog.info("no session bus: the notification \"" + title + "\" is not shown");
    return false;
  }
  sd_bus_set_method_call_timeout(bus.get(), timeout_);
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify") < 0) {
    return false;
  }
  std::unique_ptr<sd_bus_message, MessageUnref> call(raw);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): no actions, no hints, the server's own timeout.
  int r = sd_bus_message_append(call.get(), "susss", kApplicationName, std::uint32_t{0}, "",
                                title.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(call.get(), "as", 0);
  if (r >= 0) r = sd_bus_message_append(call.get(), "a{sv}", 0);
  if (r >= 0) r = sd_bus_message_append(call.get(), "i", std::int32_t{-1});
  if (r < 0) return false;
  ErrorSlot error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus.get(), call.get(), timeout_, &error.error, &reply) < 0) {
    notifyLog.info(std::string("the notification service did not take \"") + title +
                   "\": " + (error.error.message ? error.error.message : "no answer"));
    return false;
  }
  sd_bus_message_unref(reply);
  return true;
}

}  // namespace hx
