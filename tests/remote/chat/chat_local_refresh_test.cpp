// The in-process connection's refresh on its own, in virtual time: its two
// intervals, its end once the sender is cleared, and a start that replaces
// the running one.

#include "remote/chat/chat_local_refresh.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"

namespace hx::test {
namespace {

class ChatLocalRefreshTest : public ::testing::Test {
 protected:
  // Virtual time passes.
  void wait(Seconds delay) {
    loop.advance(delay);
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  bool active = true;
  bool liveStream = false;
  int refreshes = 0;
  ChatLocalRefresh refresh{loop,
                           {.active = [this] { return active; },
                            .liveStream = [this] { return liveStream; },
                            .refresh = [this] { ++refreshes; }}};
};

TEST_F(ChatLocalRefreshTest, RefreshesEveryIntervalLongerWhileTheComputerStreamsTurns) {
  struct Case {
    const char* name;
    bool liveStream;
    Seconds interval;
  };
  for (const Case c :
       {Case{"no live stream", false, Seconds(10)}, Case{"a live stream", true, Seconds(25)}}) {
    SCOPED_TRACE(c.name);
    refreshes = 0;
    liveStream = c.liveStream;
    refresh.start();
    wait(c.interval - Seconds(0.5));
    EXPECT_EQ(refreshes, 0);
    wait(Seconds(0.5));
    EXPECT_EQ(refreshes, 1);
    wait(c.interval * 2);
    EXPECT_EQ(refreshes, 3);
    refresh.stop();
  }
}

TEST_F(ChatLocalRefreshTest, EndsForGoodOnceTheSenderIsCleared) {
  refresh.start();
  wait(Seconds(10));
  EXPECT_EQ(refreshes, 1);
  active = false;
  wait(Seconds(10));
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // A sender set again without a new start is not refreshed.
  active = true;
  wait(Seconds(30));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ChatLocalRefreshTest, AStartReplacesTheRunningRefresh) {
  refresh.start();
  wait(Seconds(6));
  refresh.start();
  wait(Seconds(6));
  EXPECT_EQ(refreshes, 0);
  wait(Seconds(4));
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace hx::test
