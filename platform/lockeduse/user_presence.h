#pragma once

#include <atomic>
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
    // On the device, before it signs an unlock: "Verify to unlock your Mac"
    verifyUnlock,
  };

  virtual ~UserPresence() = default;
  // True when the user confirmed, false when they refused or failed.
  // Throws UserPresenceError.
  virtual bool confirm(Purpose purpose) = 0;
  // The caller is about to ask on another thread: a cancel() from now on
  // ends that question even before its confirm() starts, which then answers
  // false without asking anyone.
  virtual void willAsk() {}
  // Ends the question being asked, or the one willAsk() announced, as
  // refused; from any thread. Nothing else: a later question is asked.
  virtual void cancel() {}
};

// polkit: one action per purpose, each demanding the session user's own
// password every time (auth_self, no keeping), with interaction allowed.
// The actions' prompts come from their policy files
// (org.halvix.app.locked-use.policy on the host, org.halvix.app.unlock.policy
// on the device). A cancelled question is withdrawn from polkit
// (CancelCheckAuthorization), which dismisses the agent's prompt.
class PolkitUserPresence : public UserPresence {
 public:
  static constexpr std::string_view approveDeviceAction = "org.halvix.app.locked-use.approve-device";
  static constexpr std::string_view restoreAction = "org.halvix.app.locked-use.restore-remote-unlock";
  static constexpr std::string_view verifyUnlockAction = "org.halvix.app.unlock.verify";

  // The system bus, or the bus at `address`.
  explicit PolkitUserPresence(std::string address = {});
  ~PolkitUserPresence() override;
  bool confirm(Purpose purpose) override;
  void willAsk() override;
  void cancel() override;

 private:
  std::string address_;
  // Written by cancel(); the question in progress, or the one announced,
  // watches it.
  int cancelEvent_ = -1;
  std::atomic<bool> asking_{false};
  std::atomic<bool> announced_{false};
};

}  // namespace hx::lockeduse
