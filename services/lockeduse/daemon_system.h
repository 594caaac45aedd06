#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/login_manager.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// The facts the locked-use service needs, seen from the root service: the
// console user (the active session of seat0, from logind), locking the
// console user's session through logind, and the compatibility list. Test
// mode names the console user and a lock command instead. Lives on the loop.
class DaemonSystem : public lockeduse::LockedUseSystem {
 public:
  struct Parts {
    std::vector<std::filesystem::path> compatibilityLists;
    // Whose lists count (the service's own user).
    uid_t listOwner = 0;
    // Test mode: the console user, and the command that locks the screen.
    std::optional<uid_t> consoleUser;
    std::vector<std::string> lockCommand;
  };

  DaemonSystem(EventLoop& loop, Parts parts);

  DesktopLockState screenState() override { return DesktopLockState::unknown; }
  std::uint32_t auditSessionID() override { return 0; }
  bool lockScreenAvailable() override;
  void lockScreen() override;
  void postReturnKey(std::int64_t) override {}
  std::string osBuild() override { return facts_.osBuild(); }
  std::string displayProfile() override { return facts_.displayProfile(); }
  std::optional<uid_t> consoleUserID() override;
  bool isCertified() override { return facts_.isCertified(); }

 private:
  EventLoop& loop_;
  Parts parts_;
  lockeduse::LoginManager login_;
  lockeduse::LinuxLockedUseSystem facts_;
  ChildProcess locking_;
};

}  // namespace hx
