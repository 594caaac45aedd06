#include "host/app/controller_locked_use.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_service_registration.h"
#include "tests/support/fake_user_presence.h"

namespace hx {
namespace {

// The host model's remote unlock over a controller whose service is switched
// off, so nothing but the system facts is asked.
class ControllerLockedUseTest : public ::testing::Test {
 protected:
  LockedUseController::Environment environment(bool withGuard) {
    LockedUseController::Environment e{.service = {.registration = &registration, .unit = "halvix-test.service"},
                                       .system = &system,
                                       .presence = &presence,
                                       .launchAgent = &launchAgent,
                                       .permissions = &permissions,
                                       .runsInstalled = [] { return true; },
                                       .userID = 1000};
    if (withGuard) {
      e.guard = PrivacyGuardSession::Environment{.program = "/nonexistent/HalvixPrivacyGuard",
                                                 .system = &system,
                                                 .restoreInput = [] {},
                                                 .drawMarker = [] { return std::int64_t{1}; }};
    }
    return e;
  }

  // What lockNow ended with: nothing, or the text it threw.
  std::optional<std::string> lockNow(HostLockedUse& lockedUse) {
    bool done = false;
    std::optional<std::string> failure;
    auto task = spawn(loop, "lock now test", [&]() -> Task<void> {
      try {
        co_await lockedUse.lockNow();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    // The lock is looked for every 100 ms for about 3 s.
    for (int step = 0; step < 40 && !done; ++step) loop.advance(Seconds(0.1));
    EXPECT_TRUE(done);
    return failure;
  }

  ManualEventLoop loop;
  test::FakeServiceRegistration registration;
  test::FakeLockedUseSystem system;
  test::FakeUserPresence presence;
  test::FakeLoginItem launchAgent;
  test::FakePermissionProbe permissions;
};

TEST_F(ControllerLockedUseTest, OffersLockedUseAndLocksThroughTheGuardSession) {
  ControllerLockedUse lockedUse(loop, environment(true));
  EXPECT_TRUE(lockedUse.available());
  EXPECT_TRUE(lockedUse.approved().empty());
  EXPECT_FALSE(lockedUse.isProtecting());

  system.state = DesktopLockState::unlocked;
  EXPECT_EQ(lockNow(lockedUse), std::nullopt);
  EXPECT_EQ(system.lockCalls, 1);

  system.state = DesktopLockState::unlocked;
  system.lockLocks = false;
  EXPECT_EQ(lockNow(lockedUse), "Computer lock not confirmed.");
  system.lockAvailable = false;
  EXPECT_EQ(lockNow(lockedUse), "This computer offers no way to lock the screen.");
}

TEST_F(ControllerLockedUseTest, WithoutAGuardTheLockCannotBeConfirmed) {
  ControllerLockedUse lockedUse(loop, environment(false));
  EXPECT_EQ(lockNow(lockedUse), "This computer offers no way to lock the screen.");
  EXPECT_EQ(system.lockCalls, 0);
}

// The model sets its closures after the controller exists; the controller's
// calls must reach the ones set last.
TEST_F(ControllerLockedUseTest, TheControllersCallsReachTheModelsClosures) {
  ControllerLockedUse lockedUse(loop, environment(true));
  std::vector<std::string> calls;
  lockedUse.onStopDesktop = [&] { calls.push_back("stop"); };
  lockedUse.onLocked = [&] { calls.push_back("locked"); };
  lockedUse.controller().onStopDesktop();
  lockedUse.controller().onLocked();
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "locked"}));
}

}  // namespace
}  // namespace hx
