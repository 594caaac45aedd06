#pragma once

#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/protocol/desktop_lock_state.h"
#include "core/protocol/locked_use_phase.h"

namespace hx {

// The host's answer to a device that asks where remote unlock stands.
struct LockedUseStatus {
  DesktopLockState lock = DesktopLockState::unknown;
  LockedUsePhase phase = LockedUsePhase::unavailable;
  // Remote unlock is switched on and usable on this machine.
  bool enabled = false;
  // The asking device's unlock key is approved.
  bool deviceAuthorized = false;
  // Text for the user about the state.
  std::optional<std::string> reason;

  Json toJson() const;
  static LockedUseStatus fromJson(const Json& json);
  friend bool operator==(const LockedUseStatus&, const LockedUseStatus&) = default;
};

}  // namespace hx
