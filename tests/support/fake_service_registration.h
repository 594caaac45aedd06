#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/lockeduse/service_registration.h"

namespace hx::test {

// systemd's unit states in memory: a unit is enabled while it is in
// `enabled`; every question is recorded.
class FakeServiceRegistration : public lockeduse::ServiceRegistration {
 public:
  bool isEnabled(std::string_view unit) override {
    asked.emplace_back(unit);
    return enabled.count(std::string(unit)) != 0;
  }

  std::set<std::string> enabled;
  std::vector<std::string> asked;
};

}  // namespace hx::test
