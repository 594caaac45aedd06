#include "platform/lockeduse/session_screen_saver.h"

#include <set>

#include "platform/lockeduse/system_bus.h"

namespace hx::lockeduse {
namespace {

using bus_detail::ErrorSlot;
using bus_detail::Message;

// Screen state is read on the host's loop: a saver that hangs costs at most
// this for each question.
constexpr std::uint64_t callTimeoutMicroseconds = 300'000;

// The names that have an owner on the bus now.
std::set<std::string> ownedNames(sd_bus* bus) {
  std::set<std::string> names;
  ErrorSlot error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &error.error, &raw, "") < 0) {
    return names;
  }
  Message reply(raw);
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return names;
  const char* name = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &name) > 0) names.insert(name);
  return names;
}

std::optional<bool> getActive(sd_bus* bus, const SessionScreenSaver::Service& service) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, service.name.c_str(), service.path.c_str(),
                                     service.interface.c_str(), "GetActive") < 0) {
    return std::nullopt;
  }
  Message call(raw);
  // A saver that is not running stays so.
  sd_bus_message_set_auto_start(call.get(), 0);
  ErrorSlot error;
  sd_bus_message* answer = nullptr;
  if (sd_bus_call(bus, call.get(), callTimeoutMicroseconds, &error.error, &answer) < 0)
    return std::nullopt;
  Message reply(answer);
  int active = 0;
  if (sd_bus_message_read(reply.get(), "b", &active) < 0) return std::nullopt;
  return active != 0;
}

}  // namespace

const std::vector<SessionScreenSaver::Service>& SessionScreenSaver::services() {
  static const std::vector<Service> list = {
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
      {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver"},
      {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver"},
      {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver"},
      {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
       "org.freedesktop.ScreenSaver"},
  };
  return list;
}

std::optional<SessionScreenSaverFacts> SessionScreenSaver::ask() const {
  auto bus = bus_detail::openSession(address_, callTimeoutMicroseconds);
  if (!bus) return std::nullopt;
  const std::set<std::string> running = ownedNames(bus.get());
  for (const Service& service : services()) {
    if (!running.count(service.name)) continue;
    if (const auto active = getActive(bus.get(), service))
      return SessionScreenSaverFacts{service.name, *active};
  }
  return std::nullopt;
}

}  // namespace hx::lockeduse
