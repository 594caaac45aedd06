#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/connection_fault.h"
#include "platform/lockeduse/locked_use_system.h"

namespace hx::test {

// The system facts as plain fields. lockScreen() turns the state to locked
// when `lockLocks` holds, and throws the system's text while
// `lockAvailable` is false; every marker of postReturnKey is kept.
class FakeLockedUseSystem : public lockeduse::LockedUseSystem {
 public:
  DesktopLockState screenState() override { return state; }
  lockeduse::ScreenReading readScreen() override {
    return {state, state == DesktopLockState::unknown ? unknownReason : std::nullopt};
  }
  std::uint32_t auditSessionID() override { return auditSession; }
  bool lockScreenAvailable() override { return lockAvailable; }
  void lockScreen() override {
    ++lockCalls;
    if (!lockAvailable) throw ConnectionFault::unavailable(std::string(lockUnavailableText));
    if (lockLocks) state = DesktopLockState::locked;
  }
  void postReturnKey(std::int64_t marker) override { returnMarkers.push_back(marker); }
  std::string osBuild() override { return build; }
  std::string displayProfile() override { return profile; }
  std::optional<uid_t> consoleUserID() override { return consoleUser; }
  bool isCertified() override { return certified; }

  DesktopLockState state = DesktopLockState::locked;
  // Given with an unknown state.
  std::optional<std::string> unknownReason;
  std::uint32_t auditSession = 100001;
  bool lockAvailable = true;
  bool lockLocks = true;
  int lockCalls = 0;
  std::vector<std::int64_t> returnMarkers;
  std::string build = "6.1.0-test #1 SMP";
  std::string profile = "0:0:1920x1080:0:0";
  std::optional<uid_t> consoleUser = 1000;
  bool certified = true;
};

}  // namespace hx::test
