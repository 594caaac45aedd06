#pragma once

// A D-Bus connection driven by an event loop. Only the power area's .cpp
// files use it; sd-bus types stay declared, never defined, here.

#include <memory>
#include <string>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

struct sd_bus;

namespace hx::power_detail {

class BusConnection {
 public:
  // The system bus, or the bus at `address` ("unix:path=..."), when not
  // empty. Nothing when it cannot be reached; the reason is logged.
  static std::unique_ptr<BusConnection> open(EventLoop& loop, const std::string& address);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  sd_bus* bus() const { return bus_; }
  // Lets the loop send what was queued and handle what arrived; call after
  // queueing a message from outside a bus callback.
  void kick();

 private:
  BusConnection(EventLoop& loop, sd_bus* bus);
  void pump();
  void arm();

  EventLoop& loop_;
  sd_bus* bus_;
  FdWatch watch_;
  unsigned watched_ = 0;
  Timer timeout_;
  bool kicked_ = false;
  Lifetime lifetime_;
};

}  // namespace hx::power_detail
