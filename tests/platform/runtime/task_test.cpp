// Tasks on the virtual-time loop: sleeping, cancelling, failing, bridging.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/task.h"
#include "tests/support/log_capture.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  double elapsed() const { return toSeconds(loop.now() - start); }

  ManualEventLoop loop;
  const MonotonicTime start = loop.now();
};

TEST_F(TaskTest, SpawnedTaskStartsFromTheQueueAndSleepsOnTheLoopClock) {
  std::vector<double> marks;
  auto handle = spawn(loop, "sleeper", [&]() -> Task<void> {
    marks.push_back(elapsed());
    co_await sleepFor(loop, 1500ms);
    marks.push_back(elapsed());
    co_await sleepUntil(loop, start + 4s);
    marks.push_back(elapsed());
  });
  EXPECT_TRUE(marks.empty());  // never inside spawn()
  loop.advance(1499ms);
  EXPECT_EQ(marks, (std::vector<double>{0.0}));
  loop.advance(10s);
  EXPECT_EQ(marks, (std::vector<double>{0.0, 1.5, 4.0}));
  EXPECT_TRUE(handle.done());
}

TEST(TaskCancellation, WaitEndsWithCancelledWheneverTheCancelComes) {
  struct Case {
    const char* name;
    Seconds cancelAfter;  // negative: before the task first runs
    double endsAt;
  };
  for (const Case& c : {Case{"before the task starts", Seconds(-1), 0.0}, Case{"while sleeping", 2s, 2.0},
                        Case{"after the sleep", 6s, 5.0}}) {
    SCOPED_TRACE(c.name);
    ManualEventLoop loop;
    const MonotonicTime start = loop.now();
    std::string outcome;
    double endedAt = -1;
    auto handle = spawn(loop, "sleeper", [&]() -> Task<void> {
      try {
        co_await sleepFor(loop, 5s);
        outcome = "slept";
      } catch (const Cancelled&) {
        outcome = "cancelled";
      }
      endedAt = toSeconds(loop.now() - start);
    });
    if (c.cancelAfter < 0s) {
      handle.cancel();
    } else {
      loop.advance(c.cancelAfter);
      handle.cancel();
    }
    loop.advance(10s);
    EXPECT_EQ(outcome, c.cancelAfter >= 5s ? "slept" : "cancelled");
    EXPECT_EQ(endedAt, c.endsAt);
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(loop.pendingTimers(), 0u);  // the cancelled sleep left no timer behind
  }
}

TEST_F(TaskTest, CancellationReachesTheTaskItAwaitsAndStaysInForce) {
  // An "interrupted wait is ignored" loop keeps going, but every later wait
  // of a cancelled task ends at once, so it cannot sleep on for ever.
  int interruptions = 0;
  auto inner = [&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      try {
        co_await sleepFor(loop, 10s);
      } catch (const Cancelled&) {
        ++interruptions;
      }
    }
  };
  bool polled = false;
  auto handle = spawn(loop, "worker", [&]() -> Task<void> {
    co_await inner();
    polled = (co_await currentCancelToken()).cancelled();
  });
  loop.advance(1s);
  handle.cancel();
  loop.advance(0s);
  EXPECT_EQ(interruptions, 3);
  EXPECT_TRUE(polled);
  EXPECT_DOUBLE_EQ(elapsed(), 1.0);
}

Task<int> failsAfterASleep(EventLoop& loop) {
  co_await sleepFor(loop, 1s);
  throw std::runtime_error("disk full");
}

Task<int> addsOne(EventLoop& loop) { co_return 1 + co_await failsAfterASleep(loop); }

TEST_F(TaskTest, ExceptionCrossesTwoAwaitsWithItsTypeAndText) {
  std::string caught;
  auto handle = spawn(loop, "outer", [&]() -> Task<void> {
    try {
      co_await addsOne(loop);
    } catch (const std::runtime_error& error) {
      caught = error.what();
    }
  });
  loop.advance(1s);
  EXPECT_EQ(caught, "disk full");
}

TEST_F(TaskTest, ValuesComeBackThroughNestedTasks) {
  auto twice = [](EventLoop& loop, int n) -> Task<int> {
    co_await sleepFor(loop, 1s);
    co_return n * 2;
  };
  int result = 0;
  auto handle = spawn(loop, "sum", [&]() -> Task<void> {
    const int a = co_await twice(loop, 1);
    const int b = co_await twice(loop, a);
    result = a + b;
  });
  loop.advance(2s);
  EXPECT_EQ(result, 6);
}

TEST_F(TaskTest, DetachedFailureIsLoggedWithItsNameAndCancellationIsNot) {
  test::LogCapture log;
  auto failing = spawn(loop, "relay connect", [&]() -> Task<void> {
    co_await sleepFor(loop, 1s);
    throw Error("Secure verification failed.");
  });
  auto cancelled = spawn(loop, "heartbeat", [&]() -> Task<void> { co_await sleepFor(loop, 1h); });
  loop.advance(1s);
  cancelled.cancel();
  loop.advance(0s);
  EXPECT_TRUE(failing.done());
  EXPECT_TRUE(cancelled.done());
  EXPECT_TRUE(log.contains("task relay connect failed: Secure verification failed.", LogLevel::error));
  EXPECT_FALSE(log.contains("heartbeat", LogLevel::warning));
}

TEST_F(TaskTest, CompletionResolvedOnAnotherThreadResumesOnTheLoopThread) {
  Completion<std::string> reply;
  std::string got;
  bool onLoopThread = false;
  auto handle = spawn(loop, "waiter", [&]() -> Task<void> {
    got = co_await reply;
    onLoopThread = loop.isCurrent();
  });
  loop.advance(0s);
  std::thread([reply]() mutable { reply.resolve("pong"); }).join();
  EXPECT_TRUE(loop.runUntil([&] { return handle.done(); }));
  EXPECT_EQ(got, "pong");
  EXPECT_TRUE(onLoopThread);
}

TEST_F(TaskTest, CompletionOutcomes) {
  // Settled before the wait, settled with an error, and only the first of
  // two settlements counts.
  Completion<int> early;
  EXPECT_TRUE(early.resolve(7));
  EXPECT_FALSE(early.resolve(8));
  EXPECT_FALSE(early.fail(std::runtime_error("late")));
  Completion<void> failed;
  failed.fail(Error("Codex disconnected"));

  int value = 0;
  std::string error;
  auto handle = spawn(loop, "waiter", [&]() -> Task<void> {
    value = co_await early;
    try {
      co_await failed;
    } catch (const Error& e) {
      error = e.what();
    }
  });
  loop.advance(0s);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(error, "Codex disconnected");
}

TEST_F(TaskTest, CancelledWaitOnACompletionIgnoresTheLaterResult) {
  Completion<int> never;
  bool cancelled = false;
  auto handle = spawn(loop, "waiter", [&]() -> Task<void> {
    try {
      co_await never;
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  loop.advance(1s);
  handle.cancel();
  loop.advance(0s);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(never.resolve(1));  // nobody waits any more: dropped safely
  loop.advance(0s);
}

TEST_F(TaskTest, ACancelAfterTheResultButBeforeTheResumptionStillEndsTheWait) {
  // The result posts the resumption to the loop; an owner that cancels and
  // goes before the loop runs it must not be resumed into.
  Completion<int> reply;
  std::string outcome;
  auto handle = spawn(loop, "waiter", [&]() -> Task<void> {
    try {
      outcome = std::to_string(co_await reply);
    } catch (const Cancelled&) {
      outcome = "cancelled";
    }
  });
  loop.advance(0s);
  EXPECT_TRUE(reply.resolve(5));
  handle.cancel();
  loop.advance(0s);
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(handle.done());
}

TEST(TaskLifetime, SuspendedTasksAreDestroyedWithTheirLoop) {
  auto witness = std::make_shared<int>(0);
  {
    ManualEventLoop loop;
    Completion<void> never;
    spawn(loop, "stuck", [&loop, never, held = witness]() -> Task<void> {
      co_await sleepFor(loop, 1h);
      co_await never;
    });
    loop.advance(0s);
    EXPECT_EQ(witness.use_count(), 2);
  }
  EXPECT_EQ(witness.use_count(), 1);
}

TEST(TaskLifetime, BlockOnRunsARealLoopUntilTheResult) {
  EventLoop loop;
  auto compute = [](EventLoop& loop) -> Task<int> {
    co_await sleepFor(loop, 1ms);
    co_return 42;
  };
  EXPECT_EQ(blockOn(loop, compute(loop)), 42);
  auto fail = [](EventLoop& loop) -> Task<void> {
    co_await sleepFor(loop, 0s);
    throw Error("Couldn't start chat.");
  };
  EXPECT_THROW(blockOn(loop, fail(loop)), Error);
}

}  // namespace
}  // namespace hx
