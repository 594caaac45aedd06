#include "core/media/desktop_hevc_budget.h"
#include "tests/support/special_numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace hx {
namespace {

using Path = DesktopHEVCBudget::Path;
using Frame = DesktopHEVCBudget::Frame;

using test::inf;
using test::naN;

Path clearPath(double sendWaitMS = 10.0) {
  return Path{.sendWaitMS = sendWaitMS,
              .feedbackAge = Seconds(0.5),
              .noNewLoss = true,
              .encoderIdle = true,
              .keyframePending = false};
}

DesktopCaptureMetadata still(std::uint64_t generation) {
  return DesktopCaptureMetadata(generation, 0, 0.0, false);
}

// A budget that saw new content (generation 1) at t = 10.
DesktopHEVCBudget changedAtTen() {
  DesktopHEVCBudget budget(true, std::nullopt);
  budget.observe(DesktopCaptureMetadata(1, 0, 0.4, false), monotonicAt(10.0));
  return budget;
}

TEST(DesktopHEVCBudget, ReservoirLengths) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t kbps;
    std::optional<double> bytes;
  };
  const Case cases[] = {
      {0.2, 4000, 100000.0},     {0.2, 50, 2500.0},          {0.1, 4000, 50000.0},
      {0.2, 0, 2500.0},          {0.15, 4000, std::nullopt}, {std::nullopt, 4000, std::nullopt},
      {naN, 4000, std::nullopt},
  };
  for (const Case& c : cases) {
    const DesktopHEVCBudget budget(false, c.seconds);
    EXPECT_EQ(budget.reservoirBytes(c.kbps), c.bytes) << c.seconds.value_or(-1) << " " << c.kbps;
  }
}

TEST(DesktopHEVCBudget, BudgetedKeyframeQP) {
  const std::pair<std::uint32_t, int> byBitrate[] = {
      {50, 48},   {2500, 48}, {3000, 47},  {4000, 43},
      {5000, 40}, {6000, 37}, {10000, 30}, {20000, 28},  // the base wins from here on
  };
  const DesktopHEVCBudget budget(true, 0.2);
  for (const auto& [kbps, expected] : byBitrate) {
    EXPECT_EQ(budget.qp({.base = 28, .bitrateKbps = kbps, .key = true, .keyBudget = true}),
              expected)
        << kbps;
    EXPECT_EQ(
        budget.qp({.base = 28, .bitrateKbps = kbps, .first = true, .key = true, .keyBudget = true}),
        48)
        << kbps;
  }
  // Above the keyframe ceiling a high base is kept.
  EXPECT_EQ(budget.qp({.base = 51, .bitrateKbps = 2500, .key = true, .keyBudget = true}), 51);
  // An unbudgeted keyframe follows the ordinary rule.
  EXPECT_EQ(budget.qp({.base = 28, .bitrateKbps = 4000, .key = true}), 28);
}

TEST(DesktopHEVCBudget, OrdinaryFrameQP) {
  struct Case {
    int base;
    std::uint32_t kbps;
    int expected;
  };
  const Case cases[] = {
      {28, 2000, 34}, {40, 2000, 40}, {28, 2500, 28}, {28, 4000, 28},
      {28, 5999, 28}, {28, 6000, 22}, {18, 6000, 18},
  };
  for (const Case& c : cases) {
    const DesktopHEVCBudget budget(true, std::nullopt);
    EXPECT_EQ(budget.qp({.base = c.base, .bitrateKbps = c.kbps}), c.expected)
        << c.base << " @ " << c.kbps;
    // A refinement flag counts only while refinements are enabled.
    const DesktopHEVCBudget off(false, std::nullopt);
    EXPECT_EQ(off.qp({.base = c.base, .bitrateKbps = c.kbps, .refinement = true}), c.expected);
  }
}

TEST(DesktopHEVCBudget, RefinementQPFallsWithFinishedRefinements) {
  const int expected[] = {28, 28, 26, 26, 24, 24, 22, 22, 20, 20, 18, 18, 18, 18, 18};
  DesktopHEVCBudget budget = changedAtTen();
  for (int finished = 0; finished < 15; ++finished) {
    EXPECT_EQ(budget.qp({.base = 28, .bitrateKbps = 4000, .refinement = true}), expected[finished])
        << finished;
    budget.completed(1);
  }
  // A base already below the floor stays where it is.
  EXPECT_EQ(budget.qp({.base = 16, .bitrateKbps = 4000, .refinement = true}), 16);
  // Finished frames of another generation do not count; new content starts over.
  budget.completed(2);
  EXPECT_EQ(budget.completedRefinements(), 15);
  budget.observe(still(2), monotonicAt(20.0));
  EXPECT_EQ(budget.qp({.base = 28, .bitrateKbps = 4000, .refinement = true}), 28);
}

TEST(DesktopHEVCBudget, RefinementDecisions) {
  // Every case starts from new content at t = 10 and asks in order.
  struct Ask {
    double now;
    Path path;
    bool expected;
  };
  Path wait25 = clearPath(25), wait30 = clearPath(30), stale = clearPath(), loss = clearPath(),
       busy = clearPath(), keyframe = clearPath(), noWait = clearPath(), nanWait = clearPath(),
       negativeWait = clearPath(-1), edgeAge = clearPath(), negativeAge = clearPath(),
       noSample = clearPath();
  stale.feedbackAge = Seconds(2.5);
  edgeAge.feedbackAge = Seconds(2.0);
  negativeAge.feedbackAge = Seconds(-0.1);
  noSample.feedbackAge = Seconds(inf);
  loss.noNewLoss = false;
  busy.encoderIdle = false;
  keyframe.keyframePending = true;
  noWait.sendWaitMS.reset();
  nanWait.sendWaitMS = naN;
  const Path clear = clearPath();
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    bool exhaustedAfter;
  };
  const std::vector<Case> cases = {
      {"settle, then spacing",
       {{10.125, clear, false},
        {10.25, clear, true},
        {10.3125, clear, false},
        {10.375, clear, true}},
       false},
      {"25 ms cannot start a burst", {{10.25, wait25, false}, {10.375, clear, true}}, false},
      {"25 ms lets a burst go on", {{10.25, clear, true}, {10.375, wait25, true}}, false},
      {"30 ms ends a burst",
       {{10.25, clear, true}, {10.375, wait30, false}, {10.5, clear, false}},
       true},
      {"30 ms ends refinement before it starts",
       {{10.25, wait30, false}, {10.5, clear, false}},
       true},
      {"stale feedback postpones the start", {{10.25, stale, false}, {10.375, clear, true}}, false},
      {"stale feedback ends a burst",
       {{10.25, clear, true}, {10.375, stale, false}, {10.5, clear, false}},
       true},
      {"feedback 2.0 s old is still fresh", {{10.25, edgeAge, true}}, false},
      {"feedback from the future or never is not clear",
       {{10.25, negativeAge, false}, {10.375, noSample, false}, {10.5, clear, true}},
       false},
      {"an unknown send wait is not clear",
       {{10.25, noWait, false},
        {10.375, nanWait, false},
        {10.5, negativeWait, false},
        {10.625, clear, true}},
       false},
      {"new loss ends a burst",
       {{10.25, clear, true}, {10.375, loss, false}, {10.5, clear, false}},
       true},
      {"a pending keyframe postpones the start",
       {{10.25, keyframe, false}, {10.375, clear, true}},
       false},
      {"a busy encoder only delays",
       {{10.25, clear, true}, {10.375, busy, false}, {10.4375, clear, true}},
       false},
  };
  for (const Case& c : cases) {
    DesktopHEVCBudget budget = changedAtTen();
    for (const Ask& ask : c.asks) {
      budget.observe(still(1), monotonicAt(ask.now));
      EXPECT_EQ(budget.shouldRefine(monotonicAt(ask.now), ask.path), ask.expected)
          << c.name << " @ " << ask.now;
    }
    EXPECT_EQ(budget.exhausted(), c.exhaustedAfter) << c.name;
  }
}

TEST(DesktopHEVCBudget, BurstIsCappedInCountAndTime) {
  DesktopHEVCBudget budget = changedAtTen();
  std::vector<double> granted;
  for (int tick = 0; tick <= 2048; ++tick) {
    const double now = 10.0 + tick / 1024.0;
    budget.observe(still(1), monotonicAt(now));
    if (budget.shouldRefine(monotonicAt(now), clearPath())) granted.push_back(now);
  }
  ASSERT_EQ(granted.size(), 10u);
  EXPECT_EQ(granted.front(), 10.25);
  EXPECT_LT(granted.back(), 11.25);
  EXPECT_EQ(budget.attempts(), 10);
  EXPECT_TRUE(budget.exhausted());
}

TEST(DesktopHEVCBudget, WhatCountsAsNewContent) {
  // A change inside the same generation restarts the settle time.
  DesktopHEVCBudget moved = changedAtTen();
  moved.observe(DesktopCaptureMetadata(1, 0, 0.1, false), monotonicAt(10.25));
  EXPECT_FALSE(moved.shouldRefine(monotonicAt(10.375), clearPath()));
  EXPECT_TRUE(moved.shouldRefine(monotonicAt(10.5), clearPath()));

  // A frame of unknown change ends refinement; the next known still frame
  // starts a fresh round, as does a new generation.
  DesktopHEVCBudget unknown = changedAtTen();
  ASSERT_TRUE(unknown.shouldRefine(monotonicAt(10.25), clearPath()));
  unknown.observe(DesktopCaptureMetadata(1, 0, std::nullopt, false), monotonicAt(10.375));
  EXPECT_TRUE(unknown.exhausted());
  EXPECT_FALSE(unknown.shouldRefine(monotonicAt(10.5), clearPath()));
  unknown.observe(still(1), monotonicAt(10.5));
  EXPECT_FALSE(unknown.exhausted());
  EXPECT_EQ(unknown.attempts(), 0);
  EXPECT_FALSE(unknown.shouldRefine(monotonicAt(10.6), clearPath()));  // settling again
  EXPECT_TRUE(unknown.shouldRefine(monotonicAt(10.75), clearPath()));
  unknown.observe(still(2), monotonicAt(11.0));
  EXPECT_EQ(unknown.generation(), 2u);
  EXPECT_TRUE(unknown.shouldRefine(monotonicAt(11.25), clearPath()));

  // Nothing tracked yet, or refinements off: never.
  DesktopHEVCBudget fresh(true, std::nullopt);
  EXPECT_FALSE(fresh.shouldRefine(monotonicAt(100), clearPath()));
  DesktopHEVCBudget off(false, std::nullopt);
  off.observe(still(1), monotonicAt(0));
  EXPECT_FALSE(off.shouldRefine(monotonicAt(100), clearPath()));
  EXPECT_FALSE(off.exhausted());
}

}  // namespace
}  // namespace hx
