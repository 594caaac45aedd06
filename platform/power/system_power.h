#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hx {

// The system's sleep: keeping it from idle sleep, and hearing when it goes to
// sleep and wakes. Lives on one event loop; the callbacks run there.
class SystemPower {
 public:
  virtual ~SystemPower() = default;

  // The system is about to sleep. It waits (within the system's own limit)
  // until this returns, so work that must come first runs here.
  std::function<void()> onWillSleep;
  // The system has woken.
  std::function<void()> onDidWake;

  // Keeps the system from going to sleep for lack of user activity until
  // released. `why` is shown to the user by the system's tools. Returns a
  // non-zero identifier; failures are logged, never thrown.
  virtual std::uint32_t preventIdleSleep(const std::string& why) = 0;
  // Ends an assertion; an unknown identifier (or 0) is ignored.
  virtual void release(std::uint32_t assertion) = 0;
};

}  // namespace hx
