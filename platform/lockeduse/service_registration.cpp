#include "platform/lockeduse/service_registration.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/lockeduse/system_bus.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger registrationLog("lockeduse.registration");

// An administrator may take a while to answer polkit's prompt.
constexpr std::uint64_t approvalTimeoutMicroseconds = 120'000'000;

constexpr const char* systemdName = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";

[[noreturn]] void fail(const std::string& what, const std::string& unit, const bus_detail::ErrorSlot& error, int r) {
  const std::string text = error.error.message ? error.error.message : what + " " + unit + ": " + std::strerror(-r);
  registrationLog.warning(what + " " + unit + " failed: " + text);
  throw ServiceRegistrationError(text);
}

bus_detail::Bus openForChanges(const std::string& address) {
  auto bus = bus_detail::open(address, approvalTimeoutMicroseconds);
  if (!bus) throw ServiceRegistrationError("The system bus cannot be reached.");
  sd_bus_set_allow_interactive_authorization(bus.get(), 1);
  return bus;
}

// The administrator did not approve (or no one could be asked).
bool refusedByAuthorization(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED);
}

// EnableUnitFiles and DisableUnitFiles take a list of unit files. False when
// the change was refused for want of authorization.
bool changeUnitFiles(sd_bus* bus, const char* method, const std::string& unit, bool enable) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, systemdName, systemdPath, managerInterface, method) < 0) {
    throw ServiceRegistrationError("The system bus cannot be reached.");
  }
  bus_detail::Message call(raw);
  sd_bus_message_set_allow_interactive_authorization(call.get(), 1);
  int r = sd_bus_message_append_strv(call.get(), std::array<char*, 2>{const_cast<char*>(unit.c_str()), nullptr}.data());
  // Not only until the next boot (runtime false); enabling does not replace
  // other links (force false).
  if (r >= 0) r = enable ? sd_bus_message_append(call.get(), "bb", 0, 0) : sd_bus_message_append(call.get(), "b", 0);
  if (r < 0) throw ServiceRegistrationError("The system bus cannot be reached.");
  bus_detail::ErrorSlot error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), 0, &error.error, &reply);
  bus_detail::Message answer(reply);
  if (r >= 0) return true;
  if (refusedByAuthorization(error.error)) {
    registrationLog.warning(std::string(method) + " " + unit + " was not authorized: " +
                            (error.error.message ? error.error.message : "refused"));
    return false;
  }
  fail(method, unit, error, r);
}

void callManager(sd_bus* bus, const char* method, const std::string& unit) {
  bus_detail::ErrorSlot error;
  sd_bus_message* raw = nullptr;
  const int r = unit.empty()
                    ? sd_bus_call_method(bus, systemdName, systemdPath, managerInterface, method, &error.error, &raw, "")
                    : sd_bus_call_method(bus, systemdName, systemdPath, managerInterface, method, &error.error, &raw,
                                         "ss", unit.c_str(), "replace");
  bus_detail::Message reply(raw);
  if (r < 0) fail(method, unit, error, r);
}

}  // namespace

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

void SystemdServiceRegistration::enable(std::string_view unit) {
  const std::string name(unit);
  auto bus = openForChanges(address_);
  // Like a unit that waits for approval, a refused one is simply not
  // enabled afterwards.
  if (!changeUnitFiles(bus.get(), "EnableUnitFiles", name, true)) return;
  // As systemctl does after changing unit files, so the manager sees them.
  callManager(bus.get(), "Reload", {});
  callManager(bus.get(), "StartUnit", name);
  registrationLog.info("enabled and started " + name);
}

void SystemdServiceRegistration::disable(std::string_view unit) {
  const std::string name(unit);
  auto bus = openForChanges(address_);
  if (!changeUnitFiles(bus.get(), "DisableUnitFiles", name, false)) {
    throw ServiceRegistrationError("Disabling " + name + " was not authorized.");
  }
  callManager(bus.get(), "Reload", {});
  callManager(bus.get(), "StopUnit", name);
  registrationLog.info("disabled and stopped " + name);
}

bool unitIsActive(std::string_view unit, const std::string& address, std::uint64_t timeoutMicroseconds) {
  const std::string name(unit);
  auto bus = bus_detail::open(address, timeoutMicroseconds);
  if (!bus) return false;
  bus_detail::ErrorSlot error;
  sd_bus_message* raw = nullptr;
  // GetUnit knows only loaded units; a running unit always is.
  int r = sd_bus_call_method(bus.get(), systemdName, systemdPath, managerInterface, "GetUnit", &error.error, &raw, "s",
                             name.c_str());
  bus_detail::Message reply(raw);
  const char* path = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return false;
  bus_detail::ErrorSlot propertyError;
  char* state = nullptr;
  r = sd_bus_get_property_string(bus.get(), systemdName, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                 &propertyError.error, &state);
  if (r < 0 || state == nullptr) return false;
  const bool active = std::string_view(state) == "active";
  ::free(state);
  return active;
}

}  // namespace hx::lockeduse
