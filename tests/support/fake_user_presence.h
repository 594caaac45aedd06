#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/lockeduse/user_presence.h"

namespace hx::test {

// The user's confirmation as plain fields: every question is recorded, and
// answered with `answer`, or with `failure` thrown when set. `cancel` is
// counted.
class FakeUserPresence : public lockeduse::UserPresence {
 public:
  bool confirm(Purpose purpose) override {
    asked.push_back(purpose);
    if (failure) throw lockeduse::UserPresenceError(*failure);
    return answer;
  }
  void cancel() override { ++cancels; }

  bool answer = true;
  std::optional<std::string> failure;
  std::vector<Purpose> asked;
  int cancels = 0;
};

}  // namespace hx::test
