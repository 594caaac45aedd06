#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/posix_file.h"
#include "platform/power/system_power.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

namespace power_detail {
class BusConnection;
}

// SystemPower through logind. An idle assertion is an "idle" inhibitor lock
// in "block" mode, held as long as its descriptor is open. Sleep notices come
// from the PrepareForSleep signal; a "sleep" inhibitor in "delay" mode makes
// the system wait for onWillSleep, and is taken again after each wake.
// Without a reachable logind everything still works, with nothing held.
class LogindPower final : public SystemPower {
 public:
  static constexpr const char* kWho = "Halvix";

  // `busAddress`: the system bus when empty.
  explicit LogindPower(EventLoop& loop, const std::string& busAddress = {});
  ~LogindPower() override;

  std::uint32_t preventIdleSleep(const std::string& why) override;
  void release(std::uint32_t assertion) override;

 private:
  struct Lock;
  void take(const std::shared_ptr<Lock>& lock, const char* what, const std::string& why, const char* mode);
  void takeSleepDelay();
  void prepareForSleep(bool sleeping);

  EventLoop& loop_;
  std::unique_ptr<power_detail::BusConnection> bus_;
  std::map<std::uint32_t, std::shared_ptr<Lock>> assertions_;
  std::uint32_t nextAssertion_ = 1;
  std::shared_ptr<Lock> sleepDelay_;
  struct Slot;
  std::unique_ptr<Slot> sleepSignal_;
  Lifetime lifetime_;
};

}  // namespace hx
