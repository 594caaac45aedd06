#include "platform/power/bus_connection.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstring>

#include "platform/runtime/log.h"

namespace hx::power_detail {

namespace {

const Logger busLog("power");

}  // namespace

std::unique_ptr<BusConnection> BusConnection::open(EventLoop& loop, const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    busLog.warning("couldn't reach the system bus at " + (address.empty() ? std::string("its default address") : address) +
                ": " + std::strerror(-r));
    return nullptr;
  }
  return std::unique_ptr<BusConnection>(new BusConnection(loop, bus));
}

BusConnection::BusConnection(EventLoop& loop, sd_bus* bus) : loop_(loop), bus_(bus) { arm(); }

BusConnection::~BusConnection() {
  watch_.cancel();
  timeout_.cancel();
  sd_bus_flush_close_unref(bus_);
}

void BusConnection::kick() {
  if (kicked_) return;
  kicked_ = true;
  loop_.post(lifetime_.guard([this] {
    kicked_ = false;
    pump();
  }));
}

void BusConnection::pump() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      busLog.warning(std::string("system bus connection failed: ") + std::strerror(-r));
      watch_.cancel();
      timeout_.cancel();
      return;
    }
    if (r == 0) break;
  }
  arm();
}

void BusConnection::arm() {
  const int events = sd_bus_get_events(bus_);
  if (events < 0) return;
  const unsigned wanted = ((events & POLLIN) ? 1u : 0u) | ((events & POLLOUT) ? 2u : 0u);
  if (wanted != watched_ || !watch_.active()) {
    watch_.cancel();
    watched_ = wanted;
    const FdEvents which = (wanted & 2u) ? (FdEvents::readable | FdEvents::writable) : FdEvents::readable;
    watch_ = loop_.watch(sd_bus_get_fd(bus_), which, lifetime_.guard([this](FdEvents) { pump(); }));
  }
  // sd-bus gives its deadline (a method call's time-out) on CLOCK_MONOTONIC.
  std::uint64_t deadline = 0;
  timeout_.cancel();
  if (sd_bus_get_timeout(bus_, &deadline) >= 0 && deadline != UINT64_MAX) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1'000'000u + std::uint64_t(now.tv_nsec) / 1000u;
    const std::uint64_t delayUs = deadline > nowUs ? deadline - nowUs : 0;
    timeout_ = loop_.runAfter(std::chrono::duration_cast<Seconds>(std::chrono::microseconds(delayUs)),
                              lifetime_.guard([this] { pump(); }));
  }
}

}  // namespace hx::power_detail
