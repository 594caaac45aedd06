#include "core/media/desktop_hevc_rate_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace hx {
namespace {

using Statuses = std::map<std::string, std::int64_t>;

// Answers each apply with the next scripted status and records what it was given.
struct FakeSession {
  std::deque<std::int64_t> answers;
  std::vector<std::vector<double>> calls;

  DesktopHEVCRateWindow::Apply apply() {
    return [this](const std::vector<double>& limit) {
      calls.push_back(limit);
      const std::int64_t status = answers.empty() ? 0 : answers.front();
      if (!answers.empty()) answers.pop_front();
      return status;
    };
  }
};

TEST(DesktopHEVCRateWindow, AppliesTheWindowAtEachBitrate) {
  DesktopHEVCRateWindow window(0.2);
  FakeSession session;
  EXPECT_EQ(window.update(4000, session.apply()), (Statuses{{"reservoir", 0}}));
  EXPECT_EQ(window.update(50, session.apply()), (Statuses{{"reservoir", 0}}));
  EXPECT_EQ(session.calls, (std::vector<std::vector<double>>{{100000, 0.2}, {2500, 0.2}}));
  EXPECT_FALSE(window.disabled());
}

TEST(DesktopHEVCRateWindow, FailureLiftsTheLimitAndDisablesTheWindow) {
  struct Case {
    const char* name;
    std::int64_t resetStatus;
    bool requiresRebuild;
  };
  const Case cases[] = {{"reset succeeds", 0, false}, {"reset fails too", -12902, true}};
  for (const Case& c : cases) {
    DesktopHEVCRateWindow window(0.1);
    FakeSession session{.answers = {-12900, c.resetStatus}};
    EXPECT_EQ(window.update(4000, session.apply()),
              (Statuses{{"reservoir", -12900}, {"reservoirReset", c.resetStatus}}))
        << c.name;
    EXPECT_EQ(session.calls, (std::vector<std::vector<double>>{{50000, 0.1}, {}})) << c.name;
    EXPECT_TRUE(window.disabled()) << c.name;
    EXPECT_EQ(window.requiresRebuild(), c.requiresRebuild) << c.name;

    EXPECT_EQ(window.update(8000, session.apply()), Statuses{}) << c.name;
    EXPECT_EQ(session.calls.size(), 2u) << c.name;

    window.rebuiltWithoutLimit();
    EXPECT_TRUE(window.disabled());
    EXPECT_FALSE(window.requiresRebuild());
  }
}

TEST(DesktopHEVCRateWindow, WithoutAnAcceptedLengthNothingIsApplied) {
  for (std::optional<double> seconds : {std::optional<double>(0.15), std::optional<double>()}) {
    DesktopHEVCRateWindow window(seconds);
    FakeSession session;
    EXPECT_EQ(window.update(4000, session.apply()), Statuses{});
    EXPECT_TRUE(session.calls.empty());
    EXPECT_FALSE(window.budget().reservoirBytes(4000));
  }
}

}  // namespace
}  // namespace hx
