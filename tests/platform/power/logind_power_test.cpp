// The power layer against logind's stand-in on a private bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/power/logind_power.h"
#include "tests/support/stand_in_system_bus.h"

namespace hx {
namespace {

constexpr Seconds kPeerLimit{60};

// Whether Halvix holds a lock of `what` ("idle", "sleep").
bool holds(const std::vector<std::string>& inhibitors, const std::string& what) {
  for (const auto& lock : inhibitors) {
    if (lock.rfind(what + "|Halvix|", 0) == 0) return true;
  }
  return false;
}

class LogindPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
    logind_ = std::make_unique<test::StandInSystemBus>();
  }

  std::unique_ptr<test::StandInSystemBus> logind_;
  EventLoop loop_;
};

TEST_F(LogindPowerTest, IdleInhibitorIsHeldUntilReleased) {
  LogindPower power(loop_, logind_->address());
  const std::uint32_t first = power.preventIdleSleep("Halvix unattended host");
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(loop_.runUntil([&] { return holds(logind_->inhibitors(), "idle"); }, kPeerLimit));
  EXPECT_EQ(logind_->inhibitors(), std::vector<std::string>({"sleep|Halvix|Halvix releases remote input before sleep|delay",
                                                              "idle|Halvix|Halvix unattended host|block"}));

  power.release(first);
  EXPECT_TRUE(loop_.runUntil([&] { return !holds(logind_->inhibitors(), "idle"); }, kPeerLimit));
  power.release(first);  // twice is harmless
  power.release(0);

  // Released before logind answers: nothing stays held.
  const std::uint32_t second = power.preventIdleSleep("Halvix unattended host");
  EXPECT_NE(second, first);
  power.release(second);
  loop_.runUntilIdle();
  EXPECT_TRUE(loop_.runUntil([&] { return !holds(logind_->inhibitors(), "idle"); }, kPeerLimit));
}

TEST_F(LogindPowerTest, SleepWaitsForTheWillSleepWorkThenWakeTakesTheDelayAgain) {
  LogindPower power(loop_, logind_->address());
  std::vector<std::string> events;
  power.onWillSleep = [&] {
    // The system must still be waiting on us while the work runs.
    events.push_back(holds(logind_->inhibitors(), "sleep") ? "input released, sleep delayed" : "input released late");
  };
  power.onDidWake = [&] { events.push_back("woke"); };
  ASSERT_TRUE(loop_.runUntil([&] { return holds(logind_->inhibitors(), "sleep"); }, kPeerLimit));

  logind_->emitPrepareForSleep(true);
  ASSERT_TRUE(loop_.runUntil([&] { return !events.empty(); }, kPeerLimit));
  EXPECT_EQ(events, std::vector<std::string>{"input released, sleep delayed"});
  EXPECT_TRUE(loop_.runUntil([&] { return !holds(logind_->inhibitors(), "sleep"); }, kPeerLimit));

  logind_->emitPrepareForSleep(false);
  ASSERT_TRUE(loop_.runUntil([&] { return events.size() == 2; }, kPeerLimit));
  EXPECT_EQ(events.back(), "woke");
  EXPECT_TRUE(loop_.runUntil([&] { return holds(logind_->inhibitors(), "sleep"); }, kPeerLimit));
}

TEST_F(LogindPowerTest, NoBusMeansNothingHeldAndNoThrow) {
  LogindPower power(loop_, "unix:path=/nonexistent/bus");
  const std::uint32_t id = power.preventIdleSleep("Halvix unattended host");
  EXPECT_NE(id, 0u);
  power.release(id);
}

}  // namespace
}  // namespace hx
