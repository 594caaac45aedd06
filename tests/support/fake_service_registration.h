#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/lockeduse/service_registration.h"

namespace hx::test {

// systemd's unit states in memory: a unit is enabled while it is in
// `enabled`; every question and change is recorded. enable() and disable()
// throw `refusal` when set; `enableLeavesDisabled` plays an administrator who
// let the call pass but whose unit did not end up enabled.
class FakeServiceRegistration : public lockeduse::ServiceRegistration {
 public:
  bool isEnabled(std::string_view unit) override {
    asked.emplace_back(unit);
    return enabled.count(std::string(unit)) != 0;
  }
  void enable(std::string_view unit) override {
    changes.push_back("enable " + std::string(unit));
    if (refusal) throw lockeduse::ServiceRegistrationError(*refusal);
    if (!enableLeavesDisabled) enabled.insert(std::string(unit));
  }
  void disable(std::string_view unit) override {
    changes.push_back("disable " + std::string(unit));
    if (refusal) throw lockeduse::ServiceRegistrationError(*refusal);
    enabled.erase(std::string(unit));
  }

  std::set<std::string> enabled;
  std::vector<std::string> asked;
  std::vector<std::string> changes;
  std::optional<std::string> refusal;
  bool enableLeavesDisabled = false;
};

}  // namespace hx::test
