#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {

DesktopLockState screenStateFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                 bool lockerRunning) {
  if (lockerRunning) return DesktopLockState::locked;
  if (!session) return DesktopLockState::unknown;
  if (session->user != realUser) return DesktopLockState::unknown;
  if (session->loginDone != true) return DesktopLockState::unknown;
  if (session->locked == true) return DesktopLockState::locked;
  if (session->onConsole == true) return DesktopLockState::unlocked;
  return DesktopLockState::unknown;
}

}  // namespace hx::lockeduse
