// The probes read what the X server offers: no display, a server without
// XTEST, a full one.

#include <gtest/gtest.h>

#include "platform/permissions/permission_probe.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

TEST(X11PermissionProbe, FollowsWhatTheServerOffers) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  const X11PermissionProbe none(std::nullopt);
  EXPECT_FALSE(none.screenRecording());
  EXPECT_FALSE(none.accessibility());
  const X11PermissionProbe unreachable(":999");
  EXPECT_FALSE(unreachable.screenRecording());
  EXPECT_FALSE(unreachable.accessibility());

  test::XvfbDisplay withoutXtest({.xtest = false});
  const X11PermissionProbe locked(withoutXtest.name());
  EXPECT_TRUE(locked.screenRecording());
  EXPECT_FALSE(locked.accessibility());

  test::XvfbDisplay full;
  const X11PermissionProbe open(full.name());
  EXPECT_TRUE(open.screenRecording());
  EXPECT_TRUE(open.accessibility());
}

}  // namespace
}  // namespace hx
