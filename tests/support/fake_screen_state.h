#pragma once

#include "platform/power/screen_state.h"

namespace hx::test {

class FakeScreenState final : public ScreenState {
 public:
  DesktopLockState state = DesktopLockState::unlocked;
  DesktopLockState screenState() const override { return state; }
};

}  // namespace hx::test
