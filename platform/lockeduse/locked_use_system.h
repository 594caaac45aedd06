#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/desktop_lock_state.h"
#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {

// The facts about the running system that remote unlock rests on, and the
// two actions it takes on it, for the host, the locked-use service and the
// privacy guard alike. Readers never fail: they fall back to a neutral value
// (unknown, 0, an empty text, "unknown", false). Tests use
// test::FakeLockedUseSystem.
class LockedUseSystem {
 public:
  // What lockScreen() throws (as ConnectionFault::unavailable) when the
  // system offers no way to lock.
  static constexpr std::string_view lockUnavailableText =
      "This computer offers no way to lock the screen.";

  virtual ~LockedUseSystem() = default;

  // Whether the screen of this user's login session is locked, read afresh.
  virtual DesktopLockState screenState() = 0;
  // The same with the reason when it is unknown.
  virtual ScreenReading readScreen() { return screenState(); }
  // The audit session of this process; 0 when it has none.
  virtual std::uint32_t auditSessionID() = 0;
  virtual bool lockScreenAvailable() = 0;
  // Asks the system to lock at once and returns; whether it did shows in
  // screenState(). Throws ConnectionFault::unavailable(lockUnavailableText)
  // when there is no way to lock.
  virtual void lockScreen() = 0;
  // Presses and releases Return, both events carrying `marker`.
  virtual void postReturnKey(std::int64_t marker) = 0;
  // The running system's build; empty when unreadable.
  virtual std::string osBuild() = 0;
  // The attached displays as one canonical text
  // ("vendor:model:WIDTHxHEIGHT:builtin:mirror", sorted, joined by ",");
  // "unknown" when they cannot be read.
  virtual std::string displayProfile() = 0;
  // The user of the active session on seat0 (the console); nothing when
  // none or unknown.
  virtual std::optional<uid_t> consoleUserID() = 0;
  // Whether Halvix's compatibility list certifies this system and display
  // setup for remote unlock; false on any problem.
  virtual bool isCertified() = 0;
};

}  // namespace hx::lockeduse
