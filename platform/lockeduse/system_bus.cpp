#include "platform/lockeduse/system_bus.h"

namespace hx::lockeduse::bus_detail {

namespace {

Bus openBus(const std::string& address, bool session, std::uint64_t timeoutMicroseconds) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if ((session ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw)) < 0) return nullptr;
  } else {
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus pending(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
      return nullptr;
    }
    raw = pending.release();
  }
  Bus bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), timeoutMicroseconds);
  return bus;
}

}  // namespace

Bus open(const std::string& address, std::uint64_t timeoutMicroseconds) {
  return openBus(address, false, timeoutMicroseconds);
}

Bus openSession(const std::string& address, std::uint64_t timeoutMicroseconds) {
  return openBus(address, true, timeoutMicroseconds);
}

}  // namespace hx::lockeduse::bus_detail
