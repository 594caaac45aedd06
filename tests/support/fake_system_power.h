#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/power/display_sleep.h"
#include "platform/power/system_power.h"

namespace hx::test {

// The system's power in memory: tests read the assertions held and play the
// system going to sleep and waking.
class FakeSystemPower final : public SystemPower {
 public:
  // Held assertions by identifier, with the reason given.
  std::map<std::uint32_t, std::string> held;

  std::uint32_t preventIdleSleep(const std::string& why) override {
    const std::uint32_t id = next_++;
    held[id] = why;
    return id;
  }
  void release(std::uint32_t assertion) override { held.erase(assertion); }

  void sleep() {
    if (onWillSleep) onWillSleep();
  }
  void wake() {
    if (onDidWake) onDidWake();
  }

 private:
  std::uint32_t next_ = 1;
};

// Display sleep in memory: tests read the holds in force.
class FakeDisplaySleep final : public DisplaySleep {
 public:
  std::map<std::uint32_t, std::string> held;

  std::uint32_t preventDisplaySleep(const std::string& why) override {
    const std::uint32_t id = next_++;
    held[id] = why;
    return id;
  }
  void release(std::uint32_t hold) override { held.erase(hold); }

 private:
  std::uint32_t next_ = 1;
};

}  // namespace hx::test
