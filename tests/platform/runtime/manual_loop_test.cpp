// The virtual-time loop: what model code relies on when tests drive time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/lifetime.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

TEST(ManualEventLoop, TimersFireInDeadlineOrderAndEqualDeadlinesInSettingOrder) {
  ManualEventLoop loop;
  std::vector<std::string> fired;
  const MonotonicTime start = loop.now();
  auto record = [&](std::string name) {
    return [&fired, &loop, start, name] { fired.push_back(name + "@" + std::to_string(toSeconds(loop.now() - start))); };
  };
  loop.runAfter(2s, record("c")).detach();
  loop.runAfter(1s, record("a")).detach();
  loop.runAfter(1s, record("b")).detach();
  loop.runAt(start + 2s, record("d")).detach();

  loop.advance(999ms);
  EXPECT_TRUE(fired.empty());
  loop.advance(5s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1.000000", "b@1.000000", "c@2.000000", "d@2.000000"}));
  EXPECT_EQ(loop.now(), start + 5999ms);
}

TEST(ManualEventLoop, TimerSetByATimerFiresWithinTheSameAdvance) {
  ManualEventLoop loop;
  const MonotonicTime start = loop.now();
  std::vector<double> at;
  Timer second;
  auto first = loop.runAfter(1s, [&] {
    at.push_back(toSeconds(loop.now() - start));
    second = loop.runAfter(1s, [&] { at.push_back(toSeconds(loop.now() - start)); });
  });
  loop.advance(3s);
  EXPECT_EQ(at, (std::vector<double>{1.0, 2.0}));
}

TEST(ManualEventLoop, CancelledOrDroppedTimerNeverFires) {
  ManualEventLoop loop;
  int calls = 0;
  Timer cancelled = loop.runAfter(1s, [&] { ++calls; });
  { Timer dropped = loop.runAfter(1s, [&] { ++calls; }); }
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(2s);
  EXPECT_EQ(calls, 0);
}

TEST(ManualEventLoop, TimerCancelledByAnEarlierTimerAtTheSameDeadlineIsSkipped) {
  ManualEventLoop loop;
  int calls = 0;
  Timer victim;
  auto killer = loop.runAfter(1s, [&] { victim.cancel(); });
  victim = loop.runAfter(1s, [&] { ++calls; });
  loop.advance(1s);
  EXPECT_EQ(calls, 0);
}

TEST(ManualEventLoop, NextDeadlineAndWallClockFollowVirtualTime) {
  ManualEventLoop loop;
  const WallTime wallStart = loop.wallNow();
  auto timer = loop.runAfter(1500ms, [] {});
  EXPECT_EQ(loop.nextDeadline(), loop.now() + 1500ms);
  loop.advance(10s);
  EXPECT_EQ(loop.wallNow() - wallStart, Seconds(10));
  EXPECT_EQ(loop.nextDeadline(), std::nullopt);

  // The calendar can jump without the monotonic clock moving.
  const MonotonicTime before = loop.now();
  loop.setWallNow(WallTime::fromUnixSeconds(0));
  EXPECT_EQ(loop.now(), before);
  EXPECT_EQ(loop.wallNow(), WallTime::fromUnixSeconds(0));
}

TEST(ManualEventLoop, PostedWorkRunsBeforeTimeMoves) {
  ManualEventLoop loop;
  std::vector<std::string> order;
  auto timer = loop.runAfter(0s, [&] { order.push_back("timer"); });
  loop.post([&] { order.push_back("post"); });
  loop.advance(0s);
  EXPECT_EQ(order, (std::vector<std::string>{"post", "timer"}));
}

TEST(ManualEventLoop, NegativeAndHugeDelaysAreClamped) {
  ManualEventLoop loop;
  int calls = 0;
  auto past = loop.runAfter(Seconds(-5), [&] { ++calls; });
  auto never = loop.runAfter(Seconds(1e300), [&] { ++calls; });
  loop.advance(0s);
  EXPECT_EQ(calls, 1);
  EXPECT_GT(*loop.nextDeadline(), loop.now() + std::chrono::hours(24 * 365));
}

TEST(Lifetime, GuardedCallbackIsSkippedOnceItsOwnerIsGone) {
  ManualEventLoop loop;
  struct Owner {
    int calls = 0;
    Lifetime lifetime;
  };
  int survivorCalls = 0;
  auto owner = std::make_unique<Owner>();
  loop.runAfter(1s, owner->lifetime.guard([raw = owner.get()] { ++raw->calls; })).detach();
  loop.runAfter(1s, [&] { ++survivorCalls; }).detach();
  owner.reset();  // a call through `raw` now would be a use after free
  loop.advance(2s);
  EXPECT_EQ(survivorCalls, 1);
}

TEST(Lifetime, RevokeSkipsEarlierGuardsOnlyAndCopiesDoNotShareIt) {
  Lifetime lifetime;
  int calls = 0;
  auto old = lifetime.guard([&](int n) { calls += n; });
  lifetime.revoke();
  auto fresh = lifetime.guard([&](int n) { calls += n; });
  old(1);
  fresh(10);
  EXPECT_EQ(calls, 10);

  auto copy = std::make_unique<Lifetime>(lifetime);
  auto viaCopy = copy->guard([&] { calls += 100; });
  auto viaOriginal = lifetime.guard([&] { calls += 1000; });
  copy.reset();
  viaCopy();
  viaOriginal();
  EXPECT_EQ(calls, 1010);
}

TEST(Lifetime, WeakPointerGuardKeepsTheOwnerForTheCall) {
  auto owner = std::make_shared<int>(0);
  auto call = guard(std::weak_ptr<int>(owner), [raw = owner.get()] { ++*raw; });
  call();
  EXPECT_EQ(*owner, 1);
  owner.reset();
  call();  // no owner: nothing happens
}

}  // namespace
}  // namespace hx
