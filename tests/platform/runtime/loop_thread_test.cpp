#include "platform/runtime/loop_thread.h"

#include <gtest/gtest.h>

#include <future>

namespace hx {
namespace {

TEST(LoopThread, RunsPostedWorkInOrderOnItsOwnThread) {
  LoopThread thread("loop-test");
  std::vector<int> order;
  std::promise<std::thread::id> ranOn;
  for (int i = 0; i < 3; ++i) thread.loop().post([&order, i] { order.push_back(i); });
  thread.loop().post([&] { ranOn.set_value(std::this_thread::get_id()); });
  const auto id = ranOn.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(LoopThread, TimersAndWatchesRunThere) {
  LoopThread thread("loop-test");
  std::promise<bool> fired;
  Timer timer;
  thread.loop().post([&] {
    timer =
        thread.loop().runAfter(Seconds(0.001), [&] { fired.set_value(thread.loop().isCurrent()); });
  });
  EXPECT_TRUE(fired.get_future().get());
}

}  // namespace
}  // namespace hx
