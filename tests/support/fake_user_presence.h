#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/lockeduse/user_presence.h"

namespace hx::test {

// The user's confirmation as plain fields: every question asked is recorded,
// and answered with `answer`, or with `failure` thrown when set. `cancel` is
// counted; as the real one, a cancel after willAsk() ends the question before
// it is asked: it answers false and is not recorded in `asked`.
class FakeUserPresence : public lockeduse::UserPresence {
 public:
  bool confirm(Purpose purpose) override {
    const bool withdrawn = announced && cancelledEarly;
    announced = cancelledEarly = false;
    if (withdrawn) return false;
    asked.push_back(purpose);
    if (failure) throw lockeduse::UserPresenceError(*failure);
    return answer;
  }
  void willAsk() override {
    announced = true;
    cancelledEarly = false;
  }
  void cancel() override {
    ++cancels;
    if (announced) cancelledEarly = true;
  }

  bool answer = true;
  std::optional<std::string> failure;
  std::vector<Purpose> asked;
  int cancels = 0;

 private:
  bool announced = false;
  bool cancelledEarly = false;
};

}  // namespace hx::test
