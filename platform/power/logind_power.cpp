#include "platform/power/logind_power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/power/bus_connection.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger powerLog("power");

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSleepWhy = "Halvix releases remote input before sleep";

}  // namespace

// A slot of a pending call or a signal match; dropping it cancels either.
struct LogindPower::Slot {
  sd_bus_slot* slot = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }
  void reset() { slot = sd_bus_slot_unref(slot); }
};

// One inhibitor lock: the call that asks for it, then its descriptor.
struct LogindPower::Lock {
  std::string what;
  Slot pending;
  UniqueFd fd;
};

namespace {

// Carries the owner and the lock into sd-bus's C callback.
struct InhibitReply {
  std::function<void(sd_bus_message*)> done;
};

int onInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* context = static_cast<InhibitReply*>(userdata);
  context->done(reply);
  return 1;
}

void destroyInhibitReply(void* userdata) { delete static_cast<InhibitReply*>(userdata); }

}  // namespace

LogindPower::LogindPower(EventLoop& loop, const std::string& busAddress)
    : loop_(loop), bus_(power_detail::BusConnection::open(loop, busAddress)) {
  if (!bus_) return;
  sleepSignal_ = std::make_unique<Slot>();
  // Asynchronous like every call here: the loop never waits on the bus.
  const int r = sd_bus_match_signal_async(
      bus_->bus(), &sleepSignal_->slot, kLogind, kManagerPath, kManager, "PrepareForSleep",
      [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
          static_cast<LogindPower*>(userdata)->prepareForSleep(sleeping != 0);
        }
        return 0;
      },
      nullptr, this);
  if (r < 0) powerLog.warning(std::string("couldn't follow logind's sleep notices: ") + std::strerror(-r));
  takeSleepDelay();
}

LogindPower::~LogindPower() {
  // Slots first: none of their callbacks may reach a half-destroyed object.
  sleepSignal_.reset();
  sleepDelay_.reset();
  assertions_.clear();
}

void LogindPower::take(const std::shared_ptr<Lock>& lock, const char* what, const std::string& why,
                       const char* mode) {
  lock->what = what;
  if (!bus_) return;
  auto* context = new InhibitReply{};
  context->done = [weak = std::weak_ptr<Lock>(lock)](sd_bus_message* reply) {
    const auto held = weak.lock();
    if (!held) return;
    held->pending.reset();
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      powerLog.warning("logind refused the " + held->what + " inhibitor: " + (error->message ? error->message : error->name));
      return;
    }
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0) {
      powerLog.warning("logind's " + held->what + " inhibitor came without a descriptor");
      return;
    }
    // The message owns its descriptor; the lock lasts as long as our copy.
    held->fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  };
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(bus_->bus(), &slot, kLogind, kManagerPath, kManager, "Inhibit",
                                         onInhibitReply, context, "ssss", what, kWho, why.c_str(), mode);
  if (r < 0) {
    delete context;
    powerLog.warning(std::string("couldn't ask logind for the ") + what + " inhibitor: " + std::strerror(-r));
    return;
  }
  sd_bus_slot_set_destroy_callback(slot, destroyInhibitReply);
  // Dropping the slot (release before the answer) cancels the call; the
  // answer then never arrives and nothing is held.
  lock->pending.slot = slot;
  bus_->kick();
}

std::uint32_t LogindPower::preventIdleSleep(const std::string& why) {
  loop_.checkCurrent();
  const std::uint32_t id = nextAssertion_++;
  if (nextAssertion_ == 0) nextAssertion_ = 1;
  auto lock = std::make_shared<Lock>();
  assertions_[id] = lock;
  take(lock, "idle", why, "block");
  return id;
}

void LogindPower::release(std::uint32_t assertion) {
  loop_.checkCurrent();
  assertions_.erase(assertion);
}

void LogindPower::takeSleepDelay() {
  sleepDelay_ = std::make_shared<Lock>();
  take(sleepDelay_, "sleep", kSleepWhy, "delay");
}

void LogindPower::prepareForSleep(bool sleeping) {
  if (sleeping) {
    if (onWillSleep) onWillSleep();
    // Only now may the system go on to sleep.
    sleepDelay_.reset();
    powerLog.info("system going to sleep");
  } else {
    takeSleepDelay();
    powerLog.info("system woke");
    if (onDidWake) onDidWake();
  }
}

}  // namespace hx
