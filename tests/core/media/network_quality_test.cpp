#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/media/desktop_video_adaptation.h"
#include "core/media/network_quality_evaluator.h"

namespace hx {
namespace {

using Probe = std::optional<double>;
constexpr Probe failedProbe = std::nullopt;

NetworkQualitySnapshot feed(NetworkQualityEvaluator& evaluator,
                            std::initializer_list<Probe> probes) {
  NetworkQualitySnapshot last;
  for (const Probe& probe : probes) last = evaluator.observe(probe, true);
  return last;
}

// `good` probes of `ms` followed by `failed` failed ones (failures last so the
// window never ends in three of them).
std::vector<Probe> window(int good, double ms, int failed) {
  std::vector<Probe> samples(static_cast<std::size_t>(failed), failedProbe);
  samples.insert(samples.end(), static_cast<std::size_t>(good), ms);
  return samples;
}

// Each row is a whole window seen by an evaluator that shows no level yet, so
// the level of the window is shown at once.
TEST(NetworkQualityEvaluator, LevelOfAWindowAtEachThreshold) {
  struct Row {
    std::string_view name;
    std::vector<Probe> window;
    int bars;
    double median, jitter, failureRate;
  };
  const Row rows[] = {
      {"4: round trip at 80", {80, 80, 80}, 4, 80, 0, 0},
      {"3: round trip past 80", {80.5, 80.5, 80.5}, 3, 80.5, 0, 0},
      {"4: jitter at 15", {70, 85, 70}, 4, 70, 15, 0},
      {"3: jitter past 15", {70, 86, 70}, 3, 70, 16, 0},
      {"3: one failure in 20 rules out 4", window(19, 50, 1), 3, 50, 0, 0.05},
      {"3: round trip at 150", {150, 150, 150}, 3, 150, 0, 0},
      {"2: round trip past 150", {151, 151, 151}, 2, 151, 0, 0},
      {"3: jitter at 30", {100, 130, 100}, 3, 100, 30, 0},
      {"2: jitter past 30", {100, 131, 100}, 2, 100, 31, 0},
      {"2: two failures in 20", window(18, 50, 2), 2, 50, 0, 0.1},
      {"2: round trip at 250", {250, 250, 250}, 2, 250, 0, 0},
      {"1: round trip past 250", {251, 251, 251}, 1, 251, 0, 0},
      {"2: jitter at 60", {100, 160, 100}, 2, 100, 60, 0},
      {"1: jitter past 60", {100, 161, 100}, 1, 100, 61, 0},
      {"2: three failures in 20", window(17, 50, 3), 2, 50, 0, 0.15},
      {"1: four failures in 20", window(16, 50, 4), 1, 50, 0, 0.2},
      {"4: 40, 50, 60", {40, 50, 60}, 4, 50, 10, 0},
      {"1: upper median of 40, 60 and a failure", {40, 60, failedProbe}, 1, 60, 20, 1.0 / 3},
      {"1: jitter follows the order of arrival", {10, 200, 10, 200}, 1, 200, 190, 0},
      {"1: one valid sample has no jitter",
       {failedProbe, failedProbe, 30, failedProbe},
       1,
       30,
       0,
       0.75},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NetworkQualityEvaluator evaluator;
    evaluator.samples.assign(r.window.begin(), r.window.end() - 1);
    const NetworkQualitySnapshot snapshot = evaluator.observe(r.window.back(), true);
    EXPECT_EQ(snapshot.bars, r.bars);
    EXPECT_EQ(snapshot.title, NetworkQualityEvaluator::title(r.bars));
    EXPECT_EQ(snapshot.roundTripMS, r.median);
    EXPECT_EQ(snapshot.jitterMS, r.jitter);
    EXPECT_EQ(snapshot.failureRate, r.failureRate);
  }
}

TEST(NetworkQualityEvaluator, TitlesAndTheFreshSnapshot) {
  const std::string_view titles[] = {"Offline", "Poor", "Fair", "Good", "Best"};
  for (int bars = 0; bars <= 4; ++bars)
    EXPECT_EQ(NetworkQualityEvaluator::title(bars), titles[bars]);
  const NetworkQualitySnapshot fresh;
  EXPECT_EQ(fresh.bars, std::nullopt);
  EXPECT_EQ(fresh.title, "Checking");
  EXPECT_FALSE(fresh.roundTripMS || fresh.jitterMS || fresh.failureRate);
}

TEST(NetworkQualityEvaluator, ChecksUntilThreeProbesThenShowsTheFirstLevelAtOnce) {
  NetworkQualityEvaluator evaluator;
  EXPECT_EQ(evaluator.observe(40, true), NetworkQualitySnapshot{});
  EXPECT_EQ(evaluator.observe(50, true), NetworkQualitySnapshot{});
  EXPECT_EQ(evaluator.observe(60, true), (NetworkQualitySnapshot{4, "Best", 50, 10, 0}));
}

TEST(NetworkQualityEvaluator, UnusableRoundTripsCountAsFailures) {
  const double unusable[] = {-1, -std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (double ms : unusable) {
    SCOPED_TRACE(ms);
    NetworkQualityEvaluator evaluator;
    const NetworkQualitySnapshot snapshot = feed(evaluator, {50, 50, ms});
    EXPECT_EQ(snapshot.failureRate, 1.0 / 3);
    EXPECT_EQ(snapshot.roundTripMS, 50);
    EXPECT_EQ(evaluator.samples.back(), failedProbe);
  }
  NetworkQualityEvaluator evaluator;
  EXPECT_EQ(feed(evaluator, {0, 0, 0}).bars, 4);  // zero is a valid round trip
}

TEST(NetworkQualityEvaluator, ThreeFailuresInARowAreUnavailableAndForgetTheLevel) {
  NetworkQualityEvaluator evaluator;
  evaluator.samples = window(17, 50, 0);
  EXPECT_EQ(feed(evaluator, {50, 50, 50}).bars, 4);

  EXPECT_EQ(feed(evaluator, {failedProbe, failedProbe}).bars, 4);
  const NetworkQualitySnapshot unavailable = evaluator.observe(failedProbe, true);
  EXPECT_EQ(unavailable, (NetworkQualitySnapshot{std::nullopt, "Unavailable"}));
  EXPECT_EQ(evaluator.samples.size(), 20u);  // the window is kept

  // 3 failures in 20 is level 2: shown at once, although the level before was 4.
  const NetworkQualitySnapshot next = evaluator.observe(50, true);
  EXPECT_EQ(next.bars, 2);
  EXPECT_EQ(next.failureRate, 0.15);
}

// Each step hands the evaluator a window of one level (its state otherwise
// carried over), so the rows show the hysteresis alone.
TEST(NetworkQualityEvaluator, DropsAfterTwoEvaluationsAndRisesAfterThree) {
  constexpr double level4 = 50, level3 = 120, level2 = 200;
  struct Row {
    std::string_view name;
    int shown;
    std::vector<double> levels;  // a window's round trip per evaluation
    std::vector<int> bars;       // bars shown after each
  };
  const Row rows[] = {
      {"drop from 4 to 2", 4, {level2, level2, level2}, {4, 2, 2}},
      {"an interrupted drop starts counting again",
       4,
       {level2, level4, level2, level2},
       {4, 4, 4, 2}},
      {"rise from 2 to 4", 2, {level4, level4, level4}, {2, 2, 4}},
      {"3 and 4 alternating never lift 2",
       2,
       {level4, level3, level4, level3, level4, level3},
       {2, 2, 2, 2, 2, 2}},
      {"from 4, only 3 twice in a row lowers it",
       4,
       {level3, level4, level3, level3},
       {4, 4, 4, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NetworkQualityEvaluator evaluator;
    evaluator.current = r.shown;
    evaluator.proposed = r.shown;
    evaluator.consecutive = 5;
    for (std::size_t i = 0; i < r.levels.size(); ++i) {
      evaluator.samples = {r.levels[i], r.levels[i]};
      EXPECT_EQ(evaluator.observe(r.levels[i], true).bars, r.bars[i]) << "evaluation " << i;
    }
  }
}

TEST(NetworkQualityEvaluator, OfflineForgetsEverything) {
  NetworkQualityEvaluator evaluator;
  feed(evaluator, {40, 50, 60});
  EXPECT_EQ(evaluator.observe(45, false), (NetworkQualitySnapshot{0, "Offline"}));
  EXPECT_EQ(evaluator, NetworkQualityEvaluator{});
  EXPECT_EQ(evaluator.observe(45, true).title, "Checking");
  EXPECT_EQ(evaluator.observe(45, true).title, "Checking");
  EXPECT_EQ(evaluator.observe(45, true).title, "Best");
}

TEST(NetworkQualityEvaluator, KeepsTheLastTwentyProbes) {
  NetworkQualityEvaluator evaluator;
  for (int i = 1; i <= 21; ++i) evaluator.observe(i, true);
  ASSERT_EQ(evaluator.samples.size(), 20u);
  EXPECT_EQ(evaluator.samples.front(), 2);
  EXPECT_EQ(evaluator.samples.back(), 21);
}

TEST(DesktopVideoAdaptation, HeatLowersTheRateAtOnceAndCalmRestoresItLate) {
  struct Step {
    double now;
    bool hot;
    std::optional<std::int64_t> fps;  // the new rate returned, if any
  };
  struct Row {
    std::string_view name;
    std::int64_t requestedFPS;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"hot, then 15 s since the change and 15 s of calm",
       60,
       {{0, true, 30},
        {1, false, {}},
        {15, false, {}},  // 15 s since the change, 14 s of calm
        {15.999, false, {}},
        {16, false, 60},
        {20, true, 30},  // no delay on the way down
        {21, true, {}}}},
      {"calm from the very reading of the change",
       60,
       {{0, true, 30}, {0, false, {}}, {14.999, false, {}}, {15, false, 60}}},
      {"heat in between restarts the calm",
       60,
       {{0, true, 30},
        {1, false, {}},
        {10, true, {}},
        {11, false, {}},
        {25.9, false, {}},
        {26, false, 60}}},
      {"a rate of 30 is left alone", 30, {{0, true, {}}, {1, false, {}}, {100, false, {}}}},
      {"a rate below 30 is left alone", 24, {{0, true, {}}, {100, false, {}}}},
      {"31 drops to 30", 31, {{0, true, 30}, {15, false, {}}, {30, false, 31}}},
      {"calm alone never raises a rate already in force", 60, {{0, false, {}}, {100, false, {}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopVideoAdaptation adaptation(1920, r.requestedFPS, DesktopExperienceMode::automatic);
    for (const Step& s : r.steps) {
      SCOPED_TRACE(s.now);
      const auto changed = adaptation.observe(12.0, 80.0, "bandwidth", monotonicAt(s.now), s.hot);
      EXPECT_EQ(changed.has_value(), s.fps.has_value());
      if (changed && s.fps) {
        EXPECT_EQ(*changed, (AdaptiveVideoTarget{1920, *s.fps}));
        EXPECT_EQ(adaptation.target(), *changed);
      }
    }
    EXPECT_EQ(adaptation.requested(), (AdaptiveVideoTarget{1920, r.requestedFPS}));
  }
}

TEST(DesktopVideoAdaptation, StartsAtTheRequestedTarget) {
  const DesktopVideoAdaptation adaptation(2560, 60, DesktopExperienceMode::economy);
  EXPECT_EQ(adaptation.target(), (AdaptiveVideoTarget{2560, 60}));
  EXPECT_EQ(adaptation.requested(), adaptation.target());
  EXPECT_EQ(adaptation.mode(), DesktopExperienceMode::economy);
  EXPECT_EQ(adaptation.coolSince(), std::nullopt);
  EXPECT_EQ(adaptation.lastChange(), std::nullopt);
}

}  // namespace
}  // namespace hx
