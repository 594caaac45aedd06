#include "platform/lockeduse/service_registration.h"

#include "platform/lockeduse/system_bus.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {
const Logger registrationLog("lockeduse.registration");
}

bool SystemdServiceRegistration::isEnabled(std::string_view unit) {
  auto bus = bus_detail::open(address_);
  if (!bus) {
    registrationLog.warning("cannot reach the system bus to ask for " + std::string(unit));
    return false;
  }
  bus_detail::ErrorSlot error;
  sd_bus_message* raw = nullptr;
  const std::string name(unit);
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "GetUnitFileState", &error.error, &raw, "s",
                                   name.c_str());
  bus_detail::Message reply(raw);
  if (r < 0) {
    registrationLog.info("systemd knows no unit file " + name + ": " + (error.error.message ? error.error.message : "no answer"));
    return false;
  }
  const char* state = nullptr;
  if (sd_bus_message_read(reply.get(), "s", &state) < 0 || state == nullptr) return false;
  return std::string_view(state) == "enabled";
}

}  // namespace hx::lockeduse
