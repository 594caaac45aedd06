#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "core/protocol/desktop_lock_state.h"

namespace hx::lockeduse {

// What the login manager says about the user's login session; a fact it
// does not give is absent.
struct LoginSessionFacts {
  std::optional<std::uint32_t> user;
  // A user session (not a greeter's) that has not begun to close.
  std::optional<bool> loginDone;
  // The session's locked hint.
  std::optional<bool> locked;
  // The session is the active one of its seat.
  std::optional<bool> onConsole;
  friend bool operator==(const LoginSessionFacts&, const LoginSessionFacts&) = default;
};

// The screen state from the session's facts, in this order: no session,
// another user's session or a login that is not done give unknown; then
// locked, else active gives unlocked, else unknown. The configured screen
// locker running for this user and display gives locked by itself, session
// or not (a locker such as i3lock sets no locked hint).
DesktopLockState screenStateFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                 bool lockerRunning);

}  // namespace hx::lockeduse
