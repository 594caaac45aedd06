#pragma once

// sd-bus connections for the locked-use layer. Internal to
// platform/lockeduse: only its .cpp files include this.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace hx::lockeduse::bus_detail {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The system bus, or the bus at `address`; nothing when it cannot be
// reached. Calls on it give up after `timeoutMicroseconds`.
Bus open(const std::string& address, std::uint64_t timeoutMicroseconds = 1'000'000);
// This user's session bus (DBUS_SESSION_BUS_ADDRESS, else the one in
// XDG_RUNTIME_DIR), or the bus at `address`.
Bus openSession(const std::string& address, std::uint64_t timeoutMicroseconds);

// An error slot that frees itself.
struct ErrorSlot {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorSlot() { sd_bus_error_free(&error); }
};

}  // namespace hx::lockeduse::bus_detail
