#pragma once

#include "core/protocol/desktop_lock_state.h"

namespace hx {

// Whether the user's desktop session is locked, unlocked and in front of the
// user, or neither (another session has the screen, or no answer yet).
class ScreenState {
 public:
  virtual ~ScreenState() = default;
  virtual DesktopLockState screenState() const = 0;
};

}  // namespace hx
