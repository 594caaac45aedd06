#include "common/files/file_channel_waiters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

// How one wait ended: "released", "cancelled", or the error's text.
struct Outcome {
  std::optional<std::string> how;
  int endings = 0;
};

class FileChannelWaitersTest : public ::testing::Test {
 protected:
  TaskHandle startWait(Outcome& outcome, double seconds = 20) {
    return spawn(loop, "wait", [this, &outcome, seconds]() -> Task<void> {
      try {
        co_await waiters.wait(Seconds(seconds), "File transfer timed out.");
        outcome.how = "released";
      } catch (const Cancelled&) {
        outcome.how = "cancelled";
      } catch (const std::exception& e) {
        outcome.how = e.what();
      }
      ++outcome.endings;
    });
  }

  ManualEventLoop loop;
  FileChannelWaiters waiters{loop};
};

TEST_F(FileChannelWaitersTest, TimesOutWithItsMessageAndLeavesNothingPending) {
  Outcome outcome;
  startWait(outcome, 6);
  loop.advance(Seconds(5.9));
  EXPECT_FALSE(outcome.how);
  EXPECT_EQ(waiters.pendingCount(), 1u);
  loop.advance(Seconds(0.1));
  EXPECT_EQ(outcome.how, "File transfer timed out.");
  EXPECT_EQ(waiters.pendingCount(), 0u);
}

TEST_F(FileChannelWaitersTest, ReleaseTakesOnlyThoseWaitingNow) {
  Outcome first[3];
  for (auto& o : first) startWait(o);
  loop.advance(Seconds(1));
  waiters.resumeAll();
  Outcome later;
  startWait(later);
  loop.advance(Seconds(1));
  waiters.failAll(ConnectionFault::unavailable("File transfer disconnected."));
  loop.advance(Seconds(60));  // past every time-out
  for (const auto& o : first) {
    EXPECT_EQ(o.how, "released");
    EXPECT_EQ(o.endings, 1);
  }
  EXPECT_EQ(later.how, "File transfer disconnected.");
  EXPECT_EQ(later.endings, 1);
  EXPECT_EQ(waiters.pendingCount(), 0u);
}

TEST_F(FileChannelWaitersTest, CancellationEndsTheWaitOnceAndAlreadyCancelledRegistersNothing) {
  Outcome outcome;
  const TaskHandle handle = startWait(outcome);
  loop.advance(Seconds(1));
  handle.cancel();
  waiters.resumeAll();  // racing with the cancellation: one of them wins
  loop.advance(Seconds(30));
  EXPECT_EQ(outcome.endings, 1);
  EXPECT_TRUE(outcome.how == "cancelled" || outcome.how == "released");
  EXPECT_EQ(waiters.pendingCount(), 0u);

  Outcome early;
  // A task whose token is already cancelled: spawn one and cancel before it runs.
  const TaskHandle pre = startWait(early);
  pre.cancel();
  loop.advance(Seconds(1));
  EXPECT_EQ(early.how, "cancelled");
  EXPECT_EQ(waiters.pendingCount(), 0u);
}

TEST_F(FileChannelWaitersTest, ATimeOutRacingWithARelease) {
  Outcome outcome;
  startWait(outcome, 2);
  loop.advance(Seconds(1));
  // Release posted from the loop at the same virtual instant the time-out falls due.
  auto release = loop.runAfter(Seconds(1), [this] { waiters.resumeAll(); });
  loop.advance(Seconds(5));
  EXPECT_EQ(outcome.endings, 1);
  EXPECT_EQ(outcome.how, "File transfer timed out.");  // the time-out was set first
}

}  // namespace
}  // namespace hx
