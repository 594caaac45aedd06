// The application's background on its own, over a manual loop: the moves
// the connection is told of, and the background refresh's ends in virtual
// time.

#include "remote/chat/chat_background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatBackgroundTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChatBackground> makeBackground() {
    return std::make_unique<ChatBackground>(
        loop, ChatBackground::Link{
                  .ready = [this] { return ready; },
                  .local = [this] { return local; },
                  .connectionToBackground = [this] { moves.emplace_back("background"); },
                  .suspendConnection = [this] { moves.emplace_back("suspend"); },
                  .connectionToForeground =
                      [this] {
                        moves.emplace_back("foreground");
                        return suspended;
                      },
                  .resumeConnection =
                      [this](bool force) { moves.emplace_back(force ? "rebuild" : "check"); },
                  .prepareRefresh = [this] { return hasSession; },
                  .refresh = [this] { moves.emplace_back("refresh"); },
                  .offerInitialSync = [this] { moves.emplace_back("offer"); },
                  .historyIdle = [this] { return historyIdle; },
                  .awaitsCatalog = [this] { return awaitsCatalog; },
                  .flush = [this] { ++flushes; }});
  }

  void startRefresh(ChatBackground& background, Seconds timeout) {
    spawn(loop, "background refresh", [this, &background, timeout]() -> Task<void> {
      refreshed = co_await background.refreshInBackground(timeout);
    });
    loop.runUntilIdle();
  }

  // Virtual time passes.
  void wait(Seconds delay) {
    loop.advance(delay);
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  bool ready = true;
  bool local = false;
  bool suspended = false;
  bool hasSession = true;
  bool historyIdle = true;
  bool awaitsCatalog = false;
  int flushes = 0;
  std::vector<std::string> moves;
  std::optional<bool> refreshed;
};

TEST_F(ChatBackgroundTest, TheReturnChecksTheConnectionRebuildsItAfterASuspensionAndOffersTheSync) {
  struct Case {
    const char* name;
    bool suspended;
    bool local;
    bool ready;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"a plain return", false, false, true, {"foreground", "check", "offer"}},
      {"after a suspension", true, false, true, {"foreground", "rebuild", "offer"}},
      {"an in-process sender", true, true, true, {"foreground", "refresh", "offer"}},
      {"an in-process sender not ready", false, true, false, {"foreground", "offer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moves.clear();
    suspended = c.suspended;
    local = c.local;
    ready = c.ready;
    auto background = makeBackground();
    background->didEnterBackground();
    EXPECT_TRUE(background->isInBackground());
    background->willEnterForeground();
    EXPECT_FALSE(background->isInBackground());
    std::vector<std::string> expected{"background"};
    expected.insert(expected.end(), c.moves.begin(), c.moves.end());
    EXPECT_EQ(moves, expected);
  }
}

TEST_F(ChatBackgroundTest, LeavingAndSuspendingTellTheConnectionAndWriteTheRooms) {
  auto background = makeBackground();
  background->didEnterBackground();
  background->willSuspendInBackground();
  EXPECT_THAT(moves, ElementsAre("background", "suspend"));
  EXPECT_EQ(flushes, 2);
}

TEST_F(ChatBackgroundTest, WithoutASessionTheRefreshEndsAtOnceAndTouchesNothing) {
  hasSession = false;
  auto background = makeBackground();
  startRefresh(*background, Seconds(20));
  EXPECT_EQ(refreshed, false);
  EXPECT_THAT(moves, IsEmpty());
  EXPECT_EQ(flushes, 0);
}

TEST_F(ChatBackgroundTest, TheRefreshReturnsOnceDataCameAndTheHistoryIsIdle) {
  awaitsCatalog = true;
  historyIdle = false;
  auto background = makeBackground();
  startRefresh(*background, Seconds(20));
  EXPECT_THAT(moves, ElementsAre("rebuild"));
  background->dataArrived();
  wait(Seconds(0.3));
  // The history still loads: not yet.
  EXPECT_FALSE(refreshed);
  historyIdle = true;
  wait(Seconds(0.15));
  EXPECT_EQ(refreshed, true);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ChatBackgroundTest, TheRefreshReturnsOnceTheConnectionWasReadyAndIdleForOneAndAHalfSeconds) {
  auto background = makeBackground();
  startRefresh(*background, Seconds(20));
  wait(Seconds(1.35));
  EXPECT_FALSE(refreshed);
  wait(Seconds(0.3));
  EXPECT_EQ(refreshed, true);
  EXPECT_EQ(flushes, 1);
}

TEST_F(ChatBackgroundTest, TheRefreshGivesUpAtItsTimeLimitTrueOnlyWhenDataCame) {
  for (const bool arrived : {false, true}) {
    SCOPED_TRACE(arrived ? "data came" : "nothing came");
    refreshed.reset();
    flushes = 0;
    // A catalog awaited all along and a history never idle: never settled.
    awaitsCatalog = true;
    historyIdle = false;
    auto background = makeBackground();
    startRefresh(*background, Seconds(5));
    if (arrived) background->dataArrived();
    wait(Seconds(4.9));
    EXPECT_FALSE(refreshed);
    wait(Seconds(0.3));
    EXPECT_EQ(refreshed, arrived);
    EXPECT_EQ(flushes, 1);
  }
}

TEST_F(ChatBackgroundTest, TheRefreshEndsFalseWhenItsOwnerGoesMeanwhile) {
  awaitsCatalog = true;
  auto background = makeBackground();
  ChatBackground& running = *background;
  startRefresh(running, Seconds(20));
  background.reset();
  wait(Seconds(0.3));
  EXPECT_EQ(refreshed, false);
  EXPECT_EQ(flushes, 0);
}

}  // namespace
}  // namespace hx::test
