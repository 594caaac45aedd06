#include "platform/lockeduse/user_presence.h"

#include <unistd.h>

#include <cstdint>

#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/system_bus.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger presenceLog("lockeduse.presence");

// The user types a password into the authentication agent; give them time.
constexpr std::uint64_t promptTimeoutMicroseconds = 300'000'000;
// CheckAuthorization's flag that lets polkit ask the user.
constexpr std::uint32_t allowUserInteraction = 1;

}  // namespace

bool PolkitUserPresence::confirm(Purpose purpose) {
  const std::string action(purpose == Purpose::approveDevice ? approveDeviceAction : restoreAction);
  auto bus = bus_detail::open(address_, promptTimeoutMicroseconds);
  if (!bus) throw UserPresenceError("The system bus cannot be reached.");
  const pid_t pid = getpid();
  const auto started = processStartTicks(pid);
  if (!started) throw UserPresenceError("This process's start time cannot be read.");

  // The subject is this process, named by pid, start time and user so that
  // polkit cannot be pointed at a process that took over the pid.
  bus_detail::ErrorSlot error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(
      bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", &error.error, &raw, "(sa{sv})sa{ss}us",
      "unix-process", 3, "pid", "u", static_cast<std::uint32_t>(pid), "start-time", "t",
      static_cast<std::uint64_t>(*started), "uid", "i", static_cast<std::int32_t>(getuid()), action.c_str(), 0,
      allowUserInteraction, "");
  bus_detail::Message reply(raw);
  if (r < 0) {
    const std::string text = error.error.message ? error.error.message : "polkit did not answer.";
    presenceLog.warning("polkit check of " + action + " failed: " + text);
    throw UserPresenceError(text);
  }
  int authorized = 0;
  int challenge = 0;
  if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0) {
    throw UserPresenceError("polkit's answer cannot be read.");
  }
  presenceLog.info(action + (authorized ? " confirmed" : " not confirmed"));
  return authorized != 0;
}

}  // namespace hx::lockeduse
