// The loop on the real clocks, driven from several threads.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/unique_fd.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

// Runs a loop on its own thread for the life of the object.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  EventLoop& loop() { return loop_; }

 private:
  EventLoop loop_;
  std::thread thread_;
};

TEST(RealEventLoop, PostsFromEightThreadsAllRunInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 100'000;
  EventLoop loop;
  // Touched only on the loop's thread.
  std::vector<int> next(kThreads, 0);
  int outOfOrder = 0;
  int ran = 0;

  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPosts; ++i) {
        loop.post([&, t, i] {
          if (next[t] != i) ++outOfOrder;
          next[t] = i + 1;
          ++ran;
        });
      }
    });
  }
  go = true;
  EXPECT_TRUE(loop.runUntil([&] { return ran == kThreads * kPosts; }, 120s));
  for (auto& poster : posters) poster.join();
  loop.runUntilIdle();
  EXPECT_EQ(ran, kThreads * kPosts);
  EXPECT_EQ(outOfOrder, 0);
}

TEST(RealEventLoop, TimerNeverFiresBeforeItsDeadline) {
  EventLoop loop;
  for (int round = 0; round < 5; ++round) {
    const MonotonicTime set = MonotonicClock::now();
    std::optional<MonotonicTime> firedAt;
    auto timer = loop.runAfter(50ms, [&] { firedAt = MonotonicClock::now(); });
    ASSERT_TRUE(loop.runUntil([&] { return firedAt.has_value(); }, 10s));
    EXPECT_GE(*firedAt - set, 50ms);
  }
}

TEST(RealEventLoop, TimersSetFromOtherThreadsFireOnTheLoopThread) {
  LoopThread runner;
  EventLoop& loop = runner.loop();
  std::atomic<int> onLoop{0};
  std::atomic<int> fired{0};
  std::vector<Timer> timers;
  std::vector<std::thread> setters;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto timer = loop.runAfter(Seconds(i * 0.0001), [&] {
          if (loop.isCurrent()) ++onLoop;
          ++fired;
        });
        std::lock_guard lock(mutex);
        timers.push_back(std::move(timer));
      }
    });
  }
  for (auto& setter : setters) setter.join();
  while (fired < 200) std::this_thread::yield();
  EXPECT_EQ(onLoop, 200);
  EXPECT_FALSE(loop.isCurrent());
}

TEST(RealEventLoop, StopBeforeRunMakesRunReturn) {
  EventLoop loop;
  loop.stop();
  loop.run();  // returns at once
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.runUntilIdle();
  EXPECT_EQ(ran, 1);
}

TEST(RealEventLoop, WritingToAPipeNobodyReadsFailsInsteadOfKillingTheHost) {
  EventLoop loop;  // a loop ignores SIGPIPE for the whole process
  Pipe pipe = makePipe();
  pipe.read.reset();
  EXPECT_EQ(writeAll(pipe.write.get(), ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1)),
            std::error_code(EPIPE, std::generic_category()));
}

// Descriptor watches behave the same on both loops.
template <class Loop>
class FdWatchTest : public ::testing::Test {
 protected:
  Loop loop;
};
using LoopKinds = ::testing::Types<EventLoop, ManualEventLoop>;
TYPED_TEST_SUITE(FdWatchTest, LoopKinds);

TYPED_TEST(FdWatchTest, ReadinessIsLevelTriggeredUntilCancelled) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd a(ends[0]), b(ends[1]);
  // Data that is already there before the watch starts is seen too.
  ASSERT_FALSE(writeAll(b.get(), ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  std::string got;
  FdWatch watch;
  watch = this->loop.watch(a.get(), FdEvents::readable, [&](FdEvents events) {
    EXPECT_TRUE(events & FdEvents::readable);
    char c;
    if (::read(a.get(), &c, 1) == 1) got += c;  // one byte per call: the rest must wake it again
    if (got.size() == 3) watch.cancel();
  });
  EXPECT_TRUE(this->loop.runUntil([&] { return got.size() == 3; }, 10s));
  EXPECT_FALSE(watch.active());
  ASSERT_FALSE(writeAll(b.get(), ByteView(reinterpret_cast<const std::uint8_t*>("d"), 1)));
  this->loop.runUntilIdle();
  EXPECT_EQ(got, "abc");
}

TYPED_TEST(FdWatchTest, WritableAndHangUp) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd a(ends[0]), b(ends[1]);
  int writable = 0;
  auto writer = this->loop.watch(a.get(), FdEvents::writable, [&](FdEvents events) {
    EXPECT_TRUE(events & FdEvents::writable);
    ++writable;
  });
  EXPECT_TRUE(this->loop.runUntil([&] { return writable >= 2; }, 10s));
  writer.cancel();

  // A closed peer shows as readable with end of file, and a write then fails
  // with EPIPE instead of killing the process.
  bool sawEnd = false;
  auto reader = this->loop.watch(a.get(), FdEvents::readable, [&](FdEvents) {
    char c;
    sawEnd = ::read(a.get(), &c, 1) == 0;
  });
  b.reset();
  EXPECT_TRUE(this->loop.runUntil([&] { return sawEnd; }, 10s));
  EXPECT_EQ(writeAll(a.get(), ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1)),
            std::error_code(EPIPE, std::generic_category()));
}

}  // namespace
}  // namespace hx
