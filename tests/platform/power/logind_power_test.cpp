// Power and session state against logind's mock on a private bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/power/logind_power.h"
#include "platform/power/logind_screen_state.h"
#include "tests/support/mock_logind.h"

namespace hx {
namespace {

constexpr Seconds kPeerLimit{60};

bool holds(const std::string& inhibitors, const std::string& what) {
  return inhibitors.find("('" + what + "', 'Halvix', ") != std::string::npos;
}

class LogindPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::MockLogind::unavailable()) GTEST_SKIP() << *reason;
    logind_ = std::make_unique<test::MockLogind>();
  }

  std::unique_ptr<test::MockLogind> logind_;
  EventLoop loop_;
};

TEST_F(LogindPowerTest, IdleInhibitorIsHeldUntilReleased) {
  LogindPower power(loop_, logind_->address());
  const std::uint32_t first = power.preventIdleSleep("Halvix unattended host");
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(loop_.runUntil([&] { return holds(logind_->inhibitors(), "idle"); }, kPeerLimit));
  EXPECT_NE(logind_->inhibitors().find("('idle', 'Halvix', 'Halvix unattended host', 'block'"), std::string::npos);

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
  EXPECT_NE(logind_->inhibitors().find("'delay'"), std::string::npos);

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

TEST_F(LogindPowerTest, ScreenStateFollowsTheSession) {
  logind_->addSession("c7", true);
  logind_->addSession("c8", false);
  LogindScreenState ours(loop_, "c7", logind_->address());
  LogindScreenState elsewhere(loop_, "c8", logind_->address());
  LogindScreenState outside(loop_, std::nullopt, logind_->address());
  EXPECT_EQ(ours.screenState(), DesktopLockState::unknown);  // no answer yet
  ASSERT_TRUE(loop_.runUntil([&] { return ours.screenState() == DesktopLockState::unlocked; }, kPeerLimit));

  logind_->setLockedHint("c7", true);
  EXPECT_TRUE(loop_.runUntil([&] { return ours.screenState() == DesktopLockState::locked; }, kPeerLimit));
  logind_->setLockedHint("c7", false);
  EXPECT_TRUE(loop_.runUntil([&] { return ours.screenState() == DesktopLockState::unlocked; }, kPeerLimit));

  EXPECT_EQ(elsewhere.screenState(), DesktopLockState::unknown);
  EXPECT_EQ(outside.screenState(), DesktopLockState::unknown);
  // A locked session that is not in front counts as locked.
  logind_->setLockedHint("c8", true);
  EXPECT_TRUE(loop_.runUntil([&] { return elsewhere.screenState() == DesktopLockState::locked; }, kPeerLimit));
}

}  // namespace
}  // namespace hx
