#include "platform/lockeduse/user_presence.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string_view actionFor(UserPresence::Purpose purpose) {
  switch (purpose) {
    case UserPresence::Purpose::approveDevice:
      return PolkitUserPresence::approveDeviceAction;
    case UserPresence::Purpose::restoreRemoteUnlock:
      return PolkitUserPresence::restoreAction;
    case UserPresence::Purpose::verifyUnlock:
      return PolkitUserPresence::verifyUnlockAction;
  }
  return PolkitUserPresence::approveDeviceAction;
}

// Until the bus's next time-out (a call's answer overdue), or for ever.
int waitMilliseconds(sd_bus* bus) {
  std::uint64_t deadline = 0;
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t current =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= current) return 0;
  return static_cast<int>(std::min<std::uint64_t>((deadline - current + 999) / 1000, 60'000));
}

}  // namespace

PolkitUserPresence::PolkitUserPresence(std::string address)
    : address_(std::move(address)), cancelEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PolkitUserPresence::~PolkitUserPresence() {
  if (cancelEvent_ >= 0) close(cancelEvent_);
}

void PolkitUserPresence::willAsk() {
  if (cancelEvent_ < 0) return;
  // What was written for an earlier question does not end this one.
  std::uint64_t drained = 0;
  static_cast<void>(read(cancelEvent_, &drained, sizeof drained));
  announced_ = true;
}

void PolkitUserPresence::cancel() {
  if (!(asking_.load() || announced_.load()) || cancelEvent_ < 0) return;
  const std::uint64_t one = 1;
  static_cast<void>(write(cancelEvent_, &one, sizeof one));
}

bool PolkitUserPresence::confirm(Purpose purpose) {
  const std::string action(actionFor(purpose));
  auto bus = bus_detail::open(address_, promptTimeoutMicroseconds);
  if (!bus) throw UserPresenceError("The system bus cannot be reached.");
  if (cancelEvent_ < 0) throw UserPresenceError("The question cannot be watched for cancellation.");
  const pid_t pid = getpid();
  const auto started = processStartTicks(pid);
  if (!started) throw UserPresenceError("This process's start time cannot be read.");

  // A cancel meant for an earlier question does not end this one; one after
  // willAsk() was meant for this one, which then is not asked at all.
  const bool announced = announced_.load();
  std::uint64_t drained = 0;
  if (!announced) static_cast<void>(read(cancelEvent_, &drained, sizeof drained));
  asking_ = true;
  announced_ = false;
  struct Asking {
    std::atomic<bool>& flag;
    ~Asking() { flag = false; }
  } asking{asking_};
  if (announced && read(cancelEvent_, &drained, sizeof drained) == sizeof drained) {
    presenceLog.info(action + " withdrawn before it was asked");
    return false;
  }

  // The subject is this process, named by pid, start time and user so that
  // polkit cannot be pointed at a process that took over the pid. The
  // cancellation id is unique to this process's question.
  static std::atomic<std::uint64_t> questions{0};
  const std::string cancellationID = "halvix-" + std::to_string(pid) + "-" + std::to_string(++questions);
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") < 0) {
    throw UserPresenceError("polkit cannot be asked.");
  }
  bus_detail::Message call(rawCall);
  if (sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                            static_cast<std::uint32_t>(pid), "start-time", "t", static_cast<std::uint64_t>(*started),
                            "uid", "i", static_cast<std::int32_t>(getuid()), action.c_str(), 0, allowUserInteraction,
                            cancellationID.c_str()) < 0) {
    throw UserPresenceError("polkit cannot be asked.");
  }
  bus_detail::Message reply;
  const auto keepReply = [](sd_bus_message* m, void* slot, sd_bus_error*) {
    static_cast<bus_detail::Message*>(slot)->reset(sd_bus_message_ref(m));
    return 0;
  };
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_call_async(bus.get(), &rawSlot, call.get(), keepReply, &reply, promptTimeoutMicroseconds) < 0) {
    throw UserPresenceError("polkit cannot be asked.");
  }
  const std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot(rawSlot, &sd_bus_slot_unref);

  bool cancelled = false;
  while (!reply) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) throw UserPresenceError("The system bus failed while polkit was asked.");
    if (processed > 0) continue;
    pollfd watched[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                         {cancelEvent_, POLLIN, 0}};
    if (poll(watched, 2, waitMilliseconds(bus.get())) < 0 && errno != EINTR) {
      throw UserPresenceError("The system bus cannot be watched.");
    }
    if ((watched[1].revents & POLLIN) != 0 && !cancelled) {
      static_cast<void>(read(cancelEvent_, &drained, sizeof drained));
      cancelled = true;
      bus_detail::ErrorSlot error;
      if (sd_bus_call_method(bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization", &error.error,
                             nullptr, "s", cancellationID.c_str()) < 0) {
        presenceLog.warning("polkit did not withdraw " + action + ": " +
                            (error.error.message ? error.error.message : "no answer"));
      }
    }
  }
  if (cancelled) {
    presenceLog.info(action + " withdrawn");
    return false;
  }
  if (const sd_bus_error* failure = sd_bus_message_get_error(reply.get())) {
    const std::string text = failure->message ? failure->message : "polkit did not answer.";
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
