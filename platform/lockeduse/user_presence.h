#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace hx::lockeduse {

// The confirmation could not be asked for at all (no authority, no agent to
// ask through); what() says why.
class UserPresenceError : public Error {
 public:
  using Error::Error;
};

// Asks the person at the computer to prove they are its user before remote
// unlock trusts a device or is restored. Every question is asked afresh: an
// earlier answer is never reused. Blocks until answered, so it is called off
// the loop. Tests use test::FakeUserPresence.
class UserPresence {
 public:
  enum class Purpose {
    // "Allow this device to unlock your Mac"
    approveDevice,
    // "Restore remote unlock"
    restoreRemoteUnlock,
  };

  virtual ~UserPresence() = default;
  // True when the user confirmed, false when they refused or failed.
  // Throws UserPresenceError.
  virtual bool confirm(Purpose purpose) = 0;
};

// polkit: one action per purpose, each demanding the session user's own
// password every time (auth_self, no keeping), with interaction allowed.
// The actions' prompts come from their policy file
// (org.halvix.app.locked-use.policy).
class PolkitUserPresence : public UserPresence {
 public:
  static constexpr std::string_view approveDeviceAction = "org.halvix.app.locked-use.approve-device";
  static constexpr std::string_view restoreAction = "org.halvix.app.locked-use.restore-remote-unlock";

  // The system bus, or the bus at `address`.
  explicit PolkitUserPresence(std::string address = {}) : address_(std::move(address)) {}
  bool confirm(Purpose purpose) override;

 private:
  std::string address_;
};

}  // namespace hx::lockeduse
