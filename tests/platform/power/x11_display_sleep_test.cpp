// Display sleep held through the X server's screen saver, on a private Xvfb
// whose saver starts after one second without input.

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/power/display_sleep.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

class X11DisplaySleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<test::XvfbDisplay>();
    connection_ = xcb_connect(xvfb_->name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection_));
    xcb_request_check(connection_, xcb_set_screen_saver_checked(connection_, 1, 0, XCB_BLANKING_PREFERRED,
                                                                XCB_EXPOSURES_DEFAULT));
  }
  void TearDown() override {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  bool saverOn() {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_screensaver_query_info_reply_t* info =
        xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root), nullptr);
    if (info == nullptr) return false;
    const bool on = info->state == XCB_SCREENSAVER_STATE_ON;
    std::free(info);
    return on;
  }
  // Whether the saver starts within `limit` (its timeout is one second).
  bool saverStartsWithin(Seconds limit) { return loop_.runUntil([&] { return saverOn(); }, limit); }
  void wakeUp() {
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    xcb_flush(connection_);
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
  xcb_connection_t* connection_ = nullptr;
  EventLoop loop_;
};

TEST_F(X11DisplaySleepTest, HoldsNestAndTheLastReleaseLetsTheScreenSleep) {
  ASSERT_TRUE(saverStartsWithin(Seconds(10))) << "the server's own timeout";
  wakeUp();
  auto sleep = makeX11DisplaySleep(xvfb_->name());
  const std::uint32_t first = sleep->preventDisplaySleep("Halvix virtual desktop");
  const std::uint32_t second = sleep->preventDisplaySleep("Halvix virtual desktop");
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(saverStartsWithin(Seconds(2.5))) << "held twice";
  sleep->release(first);
  sleep->release(first);  // a second release of one hold is ignored
  sleep->release(0);
  EXPECT_FALSE(saverStartsWithin(Seconds(2.5))) << "one hold left";
  sleep->release(second);
  EXPECT_TRUE(saverStartsWithin(Seconds(10)));
}

TEST_F(X11DisplaySleepTest, AHoldEndsWithItsConnection) {
  wakeUp();
  auto sleep = makeX11DisplaySleep(xvfb_->name());
  sleep->preventDisplaySleep("Halvix virtual desktop");
  EXPECT_FALSE(saverStartsWithin(Seconds(2.5)));
  sleep.reset();
  EXPECT_TRUE(saverStartsWithin(Seconds(10))) << "a host that died holds nothing";
}

TEST(X11DisplaySleep, AnUnreachableDisplayIsAnError) {
  EXPECT_THROW(makeX11DisplaySleep(":9999"), std::runtime_error);
}

}  // namespace
}  // namespace hx
