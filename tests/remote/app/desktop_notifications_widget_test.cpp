// HalvixRemote's notices on a private session bus: the notification service
// (dbusmock's notification daemon) takes them; without one the tray shows
// them and nothing fails.

#include <gtest/gtest.h>

#include <string>

#include "remote/app/qt/desktop_notifications.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/stand_in_system_bus.h"

namespace hx {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DesktopNotificationsTest, TheNotificationServiceTakesTheNotice) {
  if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  bus.addNotificationDaemon();
  {
    DesktopNotifications notifications(
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notices"));
    EXPECT_TRUE(notifications.show("Fix the build", "Reply ready"));
  }
  QDBusConnection::disconnectFromBus("notices");
  const std::string calls = bus.notificationCalls();
  EXPECT_EQ(occurrences(calls, "\"Notify\""), 1u) << calls;
  EXPECT_NE(calls.find("\"Fix the build\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Reply ready\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Halvix\""), std::string::npos) << calls;
}

TEST(DesktopNotificationsTest, WithoutAServiceTheTrayShowsTheNotice) {
  if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  {
    DesktopNotifications notifications(
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "no-notices"));
    EXPECT_FALSE(notifications.show("Fix the build", "Reply ready"));
    EXPECT_FALSE(notifications.show("Fix the build", "Turn failed"));
  }
  QDBusConnection::disconnectFromBus("no-notices");
}

}  // namespace
}  // namespace hx
