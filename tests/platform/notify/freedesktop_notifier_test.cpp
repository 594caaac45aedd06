#include <gtest/gtest.h>

#include <string>

#include "platform/notify/desktop_notifier.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

TEST(FreedesktopNotifierTest, TheServiceGetsTheTitleAndBodyAndAMissingOneIsNoError) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  // No notification service yet: nothing shows, nothing throws.
  EXPECT_FALSE(FreedesktopNotifier(bus.address(), 500'000).notify("Phone asks", "Approve it."));
  bus.addNotificationDaemon();
  EXPECT_TRUE(FreedesktopNotifier(bus.address())
                  .notify("Phone asks to unlock this computer",
                          "Approve it in Halvix Host: Settings, Remote unlock."));
  const std::string calls = bus.notificationCalls();
  // One call of Notify.
  const auto notify = calls.find("\"Notify\"");
  EXPECT_NE(notify, std::string::npos) << calls;
  EXPECT_EQ(calls.find("\"Notify\"", notify + 1), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Phone asks to unlock this computer\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Approve it in Halvix Host: Settings, Remote unlock.\""),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"Halvix Host\""), std::string::npos) << calls;

  // No bus at all.
  test::TempFolder folder;
  EXPECT_FALSE(
      FreedesktopNotifier("unix:path=" + (folder.path() / "no-bus").string()).notify("a", "b"));
}

}  // namespace
}  // namespace hx
