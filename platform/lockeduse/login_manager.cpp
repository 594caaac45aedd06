#include "platform/lockeduse/login_manager.h"

#include "platform/lockeduse/system_bus.h"

namespace hx::lockeduse {
namespace {

using bus_detail::Bus;
using bus_detail::ErrorSlot;
using bus_detail::Message;

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

std::optional<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* interface,
                                          const char* name) {
  ErrorSlot error;
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, service, path.c_str(), interface, name, &error.error, &value) < 0) {
    return std::nullopt;
  }
  std::string out(value);
  free(value);
  return out;
}

std::optional<bool> boolProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name) {
  ErrorSlot error;
  int value = 0;
  if (sd_bus_get_property_trivial(bus, service, path.c_str(), interface, name, &error.error, 'b', &value) < 0) {
    return std::nullopt;
  }
  return value != 0;
}

Message property(sd_bus* bus, const std::string& path, const char* interface, const char* name, const char* type) {
  ErrorSlot error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(bus, service, path.c_str(), interface, name, &error.error, &reply, type) < 0) return nullptr;
  return Message(reply);
}

std::optional<std::string> userPath(sd_bus* bus, uid_t user) {
  ErrorSlot error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, service, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser",
                         &error.error, &raw, "u", static_cast<std::uint32_t>(user)) < 0) {
    return std::nullopt;
  }
  Message reply(raw);
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return std::nullopt;
  return std::string(path);
}

// The user's display session, else the first of the user's sessions.
std::optional<std::string> sessionPath(sd_bus* bus, uid_t user) {
  const auto userObject = userPath(bus, user);
  if (!userObject) return std::nullopt;
  if (auto display = property(bus, *userObject, "org.freedesktop.login1.User", "Display", "(so)")) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(display.get(), "(so)", &id, &path) >= 0 && id != nullptr && *id != '\0') {
      return std::string(path);
    }
  }
  auto sessions = property(bus, *userObject, "org.freedesktop.login1.User", "Sessions", "a(so)");
  if (!sessions || sd_bus_message_enter_container(sessions.get(), 'a', "(so)") < 0) return std::nullopt;
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(sessions.get(), "(so)", &id, &path) > 0 && path != nullptr) return std::string(path);
  return std::nullopt;
}

}  // namespace

std::optional<LoginSessionFacts> LoginManager::sessionFacts(uid_t user) const {
  auto bus = bus_detail::open(address_);
  if (!bus) return std::nullopt;
  const auto path = sessionPath(bus.get(), user);
  if (!path) return std::nullopt;
  LoginSessionFacts facts;
  if (auto owner = property(bus.get(), *path, sessionInterface, "User", "(uo)")) {
    std::uint32_t uid = 0;
    const char* userObject = nullptr;
    if (sd_bus_message_read(owner.get(), "(uo)", &uid, &userObject) >= 0) facts.user = uid;
  }
  const auto sessionClass = stringProperty(bus.get(), *path, sessionInterface, "Class");
  const auto state = stringProperty(bus.get(), *path, sessionInterface, "State");
  if (sessionClass && state) {
    facts.loginDone = *sessionClass == "user" && (*state == "active" || *state == "online");
  }
  facts.locked = boolProperty(bus.get(), *path, sessionInterface, "LockedHint");
  facts.onConsole = boolProperty(bus.get(), *path, sessionInterface, "Active");
  return facts;
}

bool LoginManager::lockSession(uid_t user) const {
  auto bus = bus_detail::open(address_);
  if (!bus) return false;
  const auto path = sessionPath(bus.get(), user);
  if (!path) return false;
  ErrorSlot error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus.get(), service, path->c_str(), sessionInterface, "Lock", &error.error, &raw, "");
  Message reply(raw);
  return r >= 0;
}

bool LoginManager::hasSession(uid_t user) const {
  auto bus = bus_detail::open(address_);
  return bus && sessionPath(bus.get(), user).has_value();
}

std::optional<uid_t> LoginManager::activeUser(const std::string& seat) const {
  auto bus = bus_detail::open(address_);
  if (!bus) return std::nullopt;
  ErrorSlot error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus.get(), service, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSeat",
                         &error.error, &raw, "s", seat.c_str()) < 0) {
    return std::nullopt;
  }
  Message seatReply(raw);
  const char* seatPath = nullptr;
  if (sd_bus_message_read(seatReply.get(), "o", &seatPath) < 0 || seatPath == nullptr) return std::nullopt;
  auto active = property(bus.get(), seatPath, "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
  if (!active) return std::nullopt;
  const char* id = nullptr;
  const char* sessionObject = nullptr;
  if (sd_bus_message_read(active.get(), "(so)", &id, &sessionObject) < 0 || id == nullptr || *id == '\0') {
    return std::nullopt;
  }
  auto owner = property(bus.get(), sessionObject, sessionInterface, "User", "(uo)");
  if (!owner) return std::nullopt;
  std::uint32_t uid = 0;
  const char* userObject = nullptr;
  if (sd_bus_message_read(owner.get(), "(uo)", &uid, &userObject) < 0) return std::nullopt;
  return uid;
}

}  // namespace hx::lockeduse
