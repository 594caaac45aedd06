// Pointer acceleration, momentum scrolling and the choice between the viewer's
// predicted pointer and the host's report.
#include "core/media/trackpad_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/media/pointer_prediction.h"
#include "core/media/trackpad_momentum.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using test::naN;
constexpr double infinite = test::inf;

#define EXPECT_POINT_NEAR(actual, ex, ey) \
  do {                                    \
    EXPECT_NEAR((actual).x, (ex), 1e-12); \
    EXPECT_NEAR((actual).y, (ey), 1e-12); \
  } while (0)

TEST(TrackpadMotion, OneMoveFromRest) {
  struct Case {
    std::string_view name;
    NormalizedPoint from;
    TrackpadPoint delta;
    double elapsed, aspect, sensitivity;
    NormalizedPoint expected;
  };
  const Case cases[] = {
      // 30 points per second is below the curve: gain 0.85, 900 points per height.
      {"slow finger", {0.5, 0.5}, {3, 0}, 0.1, 1, 1, {0.5028333333333334, 0.5}},
      {"wide target divides x by the aspect",
       {0.5, 0.5},
       {3, -3},
       0.1,
       2,
       1,
       {0.5014166666666666, 0.49716666666666665}},
      {"aspect above 3 counts as 3", {0.5, 0.5}, {3, 0}, 0.1, 10, 1, {0.5009444444444444, 0.5}},
      {"aspect below 0.5 counts as 0.5",
       {0.5, 0.5},
       {3, 0},
       0.1,
       0.1,
       1,
       {0.5056666666666667, 0.5}},
      {"sensitivity below 0.4 counts as 0.4",
       {0.5, 0.5},
       {3, 0},
       0.1,
       1,
       0,
       {0.5011333333333333, 0.5}},
      {"sensitivity above 2.5 counts as 2.5",
       {0.5, 0.5},
       {3, 0},
       0.1,
       1,
       9,
       {0.5070833333333333, 0.5}},
      {"elapsed 0 counts as 1/240 s", {0.5, 0.5}, {2, 0}, 0, 1, 1, {0.5018888888888889, 0.5}},
      {"elapsed 1/240 s", {0.5, 0.5}, {2, 0}, 1.0 / 240, 1, 1, {0.5018888888888889, 0.5}},
      // 200 points per second: on the rising part of the curve.
      {"medium finger", {0.5, 0.5}, {20, 0}, 0.1, 1, 1, {0.5250765750170145, 0.5}},
      {"clamped to the surface", {0.99, 0.01}, {100, -100}, 0.1, 1, 1, {1, 0}},
      {"off the surface: unchanged", {1.2, 0.5}, {3, 0}, 0.1, 1, 1, {1.2, 0.5}},
      {"not finite: unchanged", {0.5, 0.5}, {naN, 0}, 0.1, 1, 1, {0.5, 0.5}},
      {"infinite elapsed: unchanged", {0.5, 0.5}, {3, 0}, infinite, 1, 1, {0.5, 0.5}},
      {"infinite aspect: unchanged", {0.5, 0.5}, {3, 0}, 0.1, infinite, 1, {0.5, 0.5}},
      {"NaN sensitivity: unchanged", {0.5, 0.5}, {3, 0}, 0.1, 1, naN, {0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadMotion motion;
    const NormalizedPoint p = motion.move(c.from, c.delta, c.elapsed, c.aspect, c.sensitivity);
    EXPECT_POINT_NEAR(p, c.expected.x, c.expected.y);
  }
}

// The smoothed speed carries from move to move: the same probe lands
// differently after different histories.
TEST(TrackpadMotion, SpeedCarriesOver) {
  const TrackpadPoint probe{1, 0};
  const auto probeAfter = [&](std::vector<TrackpadPoint> moves, double elapsed) {
    TrackpadMotion motion;
    for (TrackpadPoint d : moves) motion.move({0.5, 0.5}, d, elapsed, 1, 1);
    return motion.move({0.5, 0.5}, probe, elapsed, 1, 1);
  };
  // 10000 and 100000 points per second count as 2400.
  const NormalizedPoint at2400 = probeAfter({{24, 0}}, 0.01);
  EXPECT_POINT_NEAR(at2400, 0.5034299275994845, 0.5);
  EXPECT_POINT_NEAR(probeAfter({{100, 0}}, 0.01), at2400.x, 0.5);
  EXPECT_POINT_NEAR(probeAfter({{1000, 0}}, 0.01), at2400.x, 0.5);

  // Long at top speed, the gain is 4.5 for a probe that is not slow enough to
  // bring the speed below 770.
  TrackpadMotion motion;
  for (int i = 0; i < 20; ++i) motion.move({0.5, 0.5}, {24, 0}, 0.01, 1, 1);
  EXPECT_POINT_NEAR(motion.move({0.5, 0.5}, {9, 0}, 0.01, 1, 1), 0.5 + 4.5 * 9 / 900, 0.5);
  motion.reset();
  EXPECT_POINT_NEAR(motion.move({0.5, 0.5}, {3, 0}, 0.1, 1, 1), 0.5028333333333334, 0.5);
}

TEST(TrackpadMomentum, Steps) {
  struct Step {
    double time;
    std::optional<TrackpadPoint> amount;
  };
  struct Case {
    std::string_view name;
    TrackpadPoint velocity;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a tick, then the same time again",
       {100, 0},
       {{0.05, TrackpadPoint{4.169476282787037, 0}}, {0.05, std::nullopt}}},
      {"a late tick covers 0.05 s", {100, 0}, {{1.0, TrackpadPoint{4.169476282787037, 0}}}},
      {"decays from tick to tick",
       {100, -50},
       {{0.02, TrackpadPoint{1.8572269809992292, -0.9286134904996146}},
        {0.03, TrackpadPoint{0.8292234355424105, -0.41461171777120526}}}},
      {"clamped to 2400 each way",
       {5000, -9000},
       {{0.02, TrackpadPoint{44.5734475439815, -44.5734475439815}}}},
      {"8 points per second still move", {8, 0}, {{0.02, TrackpadPoint{0.14857815847993833, 0}}}},
      {"below 8 it is over", {7.99, 0}, {{0.02, std::nullopt}}},
      {"no time before the start", {100, 0}, {{-0.01, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadMomentum momentum;
    momentum.start(c.velocity, MonotonicTime{});
    for (const Step& s : c.steps) {
      const auto amount = momentum.step(monotonicAt(s.time));
      ASSERT_EQ(amount.has_value(), s.amount.has_value()) << "at " << s.time;
      if (amount) EXPECT_POINT_NEAR(*amount, s.amount->x, s.amount->y);
    }
  }
  // Decaying below 8 points per second ends the momentum on its own.
  TrackpadMomentum momentum;
  momentum.start({100, 0}, MonotonicTime{});
  int ticks = 0;
  for (double t = 1.0 / 60; momentum.step(monotonicAt(t)); t += 1.0 / 60) ++ticks;
  EXPECT_FALSE(momentum.active());
  EXPECT_EQ(ticks, 21);  // 100 * e^(-7.5 t) < 8 after t = 0.337 s

  momentum.start({100, 0}, monotonicAt(5));
  momentum.stop();
  EXPECT_EQ(momentum.step(monotonicAt(6)), std::nullopt);
  EXPECT_EQ(momentum.time(), monotonicAt(5));
}

TEST(PointerPrediction, ShownPoint) {
  struct Step {
    enum Kind { local, remote, reset } kind;
    NormalizedPoint point;
    std::optional<std::uint64_t> sequence;  // local sequence or acknowledged one
    double time = 0;
    double roundTripMS = 0;
    NormalizedPoint shown;  // the point after the step
  };
  const auto Local = [](NormalizedPoint p, std::uint64_t seq, double t, NormalizedPoint shown) {
    return Step{Step::local, p, seq, t, 0, shown};
  };
  const auto Remote = [](NormalizedPoint p, std::optional<std::uint64_t> ack, double t, double rtt,
                         NormalizedPoint shown) {
    return Step{Step::remote, p, ack, t, rtt, shown};
  };
  const auto Reset = [](NormalizedPoint p) { return Step{Step::reset, p, {}, 0, 0, p}; };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const NormalizedPoint mine{0.6, 0.6};
  const NormalizedPoint host{0.2, 0.3};
  const Case cases[] = {
      {"without local input the host's report shows at once",
       {Remote(host, std::nullopt, 0, 1000, host)}},
      {"an acknowledgement older than the last local move never wins",
       {Local(mine, 5, 10, mine), Remote(host, 4, 10.5, 0, mine), Remote(host, 4, 100, 0, mine)}},
      {"an acknowledged report wins 0.08 s after the last local move",
       {Local(mine, 5, 10, mine), Remote(host, 5, 10.079, 0, mine),
        Remote(host, 5, 10.08, 0, host)}},
      {"a later acknowledgement is as good",
       {Local(mine, 5, 10, mine), Remote(host, 9, 10.08, 0, host)}},
      {"without an acknowledgement a 250 ms round trip waits 0.6 s",
       {Local(mine, 5, 0, mine), Remote(host, std::nullopt, 0.599, 250, mine),
        Remote(host, std::nullopt, 0.6, 250, host)}},
      {"the wait is at least 0.2 s",
       {Local(mine, 5, 0, mine), Remote(host, std::nullopt, 0.199, 0, mine),
        Remote(host, std::nullopt, 0.2, 0, host)}},
      {"the wait is at most 1 s",
       {Local(mine, 5, 0, mine), Remote(host, std::nullopt, 0.999, 5000, mine),
        Remote(host, std::nullopt, 1, 5000, host)}},
      {"a report off the surface changes nothing",
       {Remote({1.5, 0.5}, std::nullopt, 0, 0, {0.5, 0.5}),
        Remote({naN, 0.5}, std::nullopt, 0, 0, {0.5, 0.5})}},
      {"a local move off the surface is ignored",
       {Local({-0.1, 0.5}, 7, 0, {0.5, 0.5}), Remote(host, 0, 0, 0, host)}},
      {"reset forgets the sequence and the time",
       {Local(mine, 5, 10, mine), Reset({0.1, 0.1}), Remote(host, 0, 10, 0, host)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerPrediction prediction;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.kind) {
        case Step::local:
          prediction.local(s.point, *s.sequence, monotonicAt(s.time));
          break;
        case Step::reset:
          prediction.reset(s.point);
          break;
        case Step::remote: {
          const NormalizedPoint shown =
              prediction.remote(s.point, s.sequence, monotonicAt(s.time), s.roundTripMS);
          EXPECT_EQ(shown, prediction.point()) << "step " << i;
          break;
        }
      }
      EXPECT_EQ(prediction.point(), s.shown) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace hx
