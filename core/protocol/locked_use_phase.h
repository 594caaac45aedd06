#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// Where the host's remote-unlock lifecycle stands, in the order of its phases.
enum class LockedUsePhase {
  locked,                  // no unlock under way
  awaitingAuthentication,  // a challenge went out; the device's proof is awaited
  preparingProtection,     // the proof was accepted; the privacy curtain is going up
  unlocking,               // the curtain is up; the login window is being passed
  privateSession,          // unlocked and used remotely behind the curtain
  relocking,               // the private use ends; the screen is being locked again
  localUnlockRequired,     // local input was seen: someone must unlock at the machine first
  unavailable,             // remote unlock is not available on this machine
};

template <>
struct RawValues<LockedUsePhase> {
  static constexpr std::array table{
      std::pair{LockedUsePhase::locked, std::string_view("locked")},
      std::pair{LockedUsePhase::awaitingAuthentication, std::string_view("awaitingAuthentication")},
      std::pair{LockedUsePhase::preparingProtection, std::string_view("preparingProtection")},
      std::pair{LockedUsePhase::unlocking, std::string_view("unlocking")},
      std::pair{LockedUsePhase::privateSession, std::string_view("privateSession")},
      std::pair{LockedUsePhase::relocking, std::string_view("relocking")},
      std::pair{LockedUsePhase::localUnlockRequired, std::string_view("localUnlockRequired")},
      std::pair{LockedUsePhase::unavailable, std::string_view("unavailable")},
  };
};

}  // namespace hx
