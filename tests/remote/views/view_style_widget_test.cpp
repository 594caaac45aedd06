#include <gtest/gtest.h>

#include <QDBusConnection>

#include "remote/gitviews/qt/view_style.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/stand_in_system_bus.h"

namespace hx {
namespace {

// The look read from the desktop portal, as a desktop session offers it.
TEST(ViewStyleWidgetTest, PortalSettingsReachTheLook) {
  if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  struct Case {
    unsigned scheme;
    bool animations;
    ColorScheme expected;
  };
  for (const Case& c : {Case{1, false, ColorScheme::dark}, Case{2, true, ColorScheme::light}}) {
    test::StandInSystemBus bus;
    bus.addDesktopPortal(c.scheme, c.animations);
    const QString name = QString("portal-%1").arg(c.scheme);
    {
      const QDBusConnection session =
          QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
      ASSERT_TRUE(session.isConnected());
      EXPECT_EQ(ViewStyle::portalColorScheme(session), c.scheme);
      EXPECT_EQ(ViewStyle::desktopEnableAnimations(session), c.animations);
      EXPECT_EQ(ViewLook::colorScheme(std::nullopt, ViewStyle::portalColorScheme(session),
                                      c.expected != ColorScheme::dark),
                c.expected);
    }
    QDBusConnection::disconnectFromBus(name);
  }
  // Without a portal on the bus, nothing is known and the palette decides.
  test::StandInSystemBus empty;
  {
    const QDBusConnection session =
        QDBusConnection::connectToBus(QString::fromStdString(empty.address()), "no-portal");
    EXPECT_FALSE(ViewStyle::portalColorScheme(session));
    EXPECT_FALSE(ViewStyle::desktopEnableAnimations(session));
  }
  QDBusConnection::disconnectFromBus("no-portal");
}

}  // namespace
}  // namespace hx
