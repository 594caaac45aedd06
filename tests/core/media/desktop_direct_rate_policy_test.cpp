#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/media/desktop_direct_media_policy.h"
#include "core/media/desktop_direct_rate_hold.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using Mode = DesktopExperienceMode;
using VFR = VideoFrameRate;

TEST(DesktopDirectMediaPolicy, RelayAndDataSaverImposeNoMinimum) {
  struct Row {
    bool relay;
    Mode mode;
    DesktopDirectMediaPolicy expected;
  };
  const Row rows[] = {
      {true, Mode::text, {true, std::nullopt}},     {true, Mode::automatic, {false, std::nullopt}},
      {true, Mode::economy, {false, std::nullopt}}, {false, Mode::economy, {false, std::nullopt}},
      {false, Mode::automatic, {true, 6000000}},    {false, Mode::text, {true, 6000000}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(DesktopDirectMediaPolicy::current(r.relay, r.mode, Quality::balanced, VFR::standard),
              r.expected)
        << r.relay << " " << id(r.mode);
  }
}

TEST(DesktopDirectMediaPolicy, DesignMinimumByQualityAndFrameRate) {
  struct Row {
    Quality quality;
    std::int64_t low, standard, high, absent;
  };
  const Row rows[] = {
      {Quality::balanced, 4000000, 6000000, 9600000, 6000000},
      {Quality::sharp, 8000000, 12000000, 19200000, 12000000},
      {Quality::smooth, 4000000, 6000000, 9600000, 9600000},
      {Quality::retina, 6666666, 10000000, 16000000, 16000000},
  };
  const auto minimum = [](Quality q, std::optional<VFR> rate) {
    return DesktopDirectMediaPolicy::current(false, Mode::automatic, q, rate).minBitrateBps;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(rawValue(r.quality)));
    EXPECT_EQ(minimum(r.quality, VFR::low), r.low);
    EXPECT_EQ(minimum(r.quality, VFR::standard), r.standard);
    EXPECT_EQ(minimum(r.quality, VFR::high), r.high);
    EXPECT_EQ(minimum(r.quality, std::nullopt), r.absent);
  }
}

// One statistics sample as the session hands it over.
struct Sample {
  double now;
  std::optional<std::int64_t> lost, sent;
  std::optional<double> queueMS, availableMbps;
};

// What the network does between two samples.
struct Traffic {
  std::int64_t sent = 100;
  std::int64_t lost = 0;
  std::optional<double> queueMS = 5.0;
  std::optional<double> availableMbps = 20.0;
};

const Traffic cleanTraffic{};
const Traffic queueStress{.queueMS = 75.0};
const Traffic lossStress{.lost = 10, .queueMS = 10.0};  // 10 %

// Samples with cumulative counters, as a WebRTC report gives them.
class Feed {
 public:
  Feed& every(double from, double to, double interval, const Traffic& t) {
    for (double now = from; now <= to; now += interval) {
      sent_ += t.sent;
      lost_ += t.lost;
      samples.push_back({now, lost_, sent_, t.queueMS, t.availableMbps});
    }
    return *this;
  }
  Feed& at(double now, const Traffic& t) { return every(now, now, 1, t); }
  Feed& raw(Sample s) {
    samples.push_back(s);
    return *this;
  }
  std::vector<Sample> samples;

 private:
  std::int64_t sent_ = 0;
  std::int64_t lost_ = 0;
};

using test::inf;

TEST(DesktopDirectRateHold, HeldRateBySampleSequence) {
  struct Row {
    std::string_view name;
    std::int64_t design;
    std::int64_t floor;  // the hold as the session left it, last step long ago
    std::vector<Sample> samples;
    std::map<double, std::int64_t> changes;  // every other sample changes nothing
  };
  const Row rows[] = {
      {"design below the lowest floor never steps",
       250000,
       300000,
       Feed().every(0, 20, 1, queueStress).every(21, 60, 1, cleanTraffic).samples,
       {}},
      {"first sample has no loss sample",
       6000000,
       4000000,
       Feed().raw({0, 50, 100, 10.0, 20.0}).samples,
       {}},
      {"fewer than 20 packets give no loss sample",
       6000000,
       4000000,
       Feed().every(0, 30, 1, {.sent = 19, .lost = 19, .queueMS = 10.0}).samples,
       {}},
      {"queue stress steps after 2 s, then every 5 s",
       6000000,
       4000000,
       Feed().at(0, queueStress).at(1.5, queueStress).every(2, 12, 0.5, queueStress).samples,
       {{2.0, 3000000}, {7.0, 2250000}, {12.0, 1687500}}},
      {"loss stress steps after 3 s",
       6000000,
       4000000,
       Feed().every(0, 5, 0.5, lossStress).samples,
       // the first sample has no loss rate yet, so the spell begins at 0.5
       {{3.5, 3000000}}},
      {"loss and queue stress together wait 3 s",
       6000000,
       4000000,
       Feed().every(0, 4, 1, {.lost = 10, .queueMS = 75.0}).samples,
       // queue stress alone at 0 starts the spell; loss joins from 1
       {{3.0, 3000000}}},
      {"never below the lowest floor",
       6000000,
       350000,
       Feed().every(0, 30, 1, queueStress).samples,
       {{2.0, 300000}}},
      {"a counter that went backwards gives no loss sample",
       6000000,
       4000000,
       Feed()
           .raw({0, 0, 1000, 10.0, 20.0})
           .raw({1, 500, 100, 10.0, 20.0})
           .raw({2, 0, 50, 10.0, 20.0})
           .raw({3, 0, 0, 10.0, 20.0})
           .samples,
       {}},
      {"clean climb toward the design",
       6000000,
       300000,
       Feed().every(0, 60, 1, cleanTraffic).samples,
       {{9, 3150000}, {17, 4575000}, {25, 5287500}, {33, 5787500}, {41, 6000000}}},
      {"step up capped at 80 % of the available bandwidth",
       9600000,
       3000000,
       Feed().every(0, 30, 1, {.availableMbps = 5.0}).samples,
       {{9, 4000000}}},
      {"an ambiguous loss rate restarts the clean spell",
       6000000,
       300000,
       Feed()
           .every(0, 4, 1, cleanTraffic)
           .at(5, {.lost = 5})  // 5 %
           .every(6, 14, 1, cleanTraffic)
           .samples,
       {{14, 3150000}}},
      {"a middling queue restarts the clean spell",
       6000000,
       300000,
       Feed()
           .every(0, 4, 1, cleanTraffic)
           .at(5, {.queueMS = 45.0})
           .every(6, 14, 1, cleanTraffic)
           .samples,
       {{14, 3150000}}},
      {"an unknown queue is not clean",
       6000000,
       300000,
       Feed().every(0, 30, 1, {.queueMS = std::nullopt}).samples,
       {}},
      {"a sample without counters restarts the stress spell",
       6000000,
       4000000,
       Feed()
           .every(0, 1, 1, lossStress)
           .raw({2, std::nullopt, std::nullopt, 10.0, 20.0})
           .every(3, 7, 1, lossStress)
           .samples,
       // counters return at 3 without a previous pair, so loss counts from 4
       {{7, 3000000}}},
      {"clean after stress waits 8 s after the step",
       6000000,
       4000000,
       Feed().every(0, 2, 1, queueStress).every(3, 20, 1, cleanTraffic).samples,
       {{2, 3000000}, {11, 4500000}, {19, 5250000}}},
      {"a step down waits 5 s after a step up",
       6000000,
       300000,
       Feed().every(0, 9, 1, cleanTraffic).every(10, 19, 1, queueStress).samples,
       {{9, 3150000}, {14, 2362500}, {19, 1771875}}},
      {"a loss of exactly 8 % is stress",
       6000000,
       4000000,
       Feed().every(0, 5, 1, {.lost = 8, .queueMS = 10.0}).samples,
       {{4, 3000000}}},
      {"a queue of exactly 60 ms is stress",
       6000000,
       4000000,
       Feed().every(0, 3, 1, {.queueMS = 60.0}).samples,
       {{2, 3000000}}},
      {"1 % loss with a queue under 30 ms is clean",
       6000000,
       300000,
       Feed().every(0, 10, 1, {.lost = 1, .queueMS = 29.9}).samples,
       {{9, 3150000}}},
      {"a queue of exactly 30 ms is not clean",
       6000000,
       300000,
       Feed().every(0, 20, 1, {.queueMS = 30.0}).samples,
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopDirectRateHold hold(r.design, r.floor);
    for (const Sample& s : r.samples) {
      const auto found = r.changes.find(s.now);
      const std::optional<std::int64_t> expected =
          found == r.changes.end() ? std::nullopt : std::optional(found->second);
      EXPECT_EQ(hold.observe(s.lost, s.sent, s.queueMS, s.availableMbps, monotonicAt(s.now)),
                expected)
          << "at " << s.now;
    }
  }
}

TEST(DesktopDirectRateHold, NewHoldStartsAtTheLowestFloor) {
  const DesktopDirectRateHold hold(250000);
  EXPECT_EQ(hold.design(), 300000);
  EXPECT_EQ(hold.floor(), 300000);
  EXPECT_EQ(hold.lastStep(), std::nullopt);
  EXPECT_EQ(DesktopDirectRateHold(6000000).floor(), 300000);
}

TEST(DesktopDirectRateHold, UnusableBandwidthBlocksStepsUpButNotDown) {
  const std::optional<double> unusable[] = {std::nullopt, 0.0, -3.0, inf,
                                            std::numeric_limits<double>::quiet_NaN()};
  for (const auto& mbps : unusable) {
    SCOPED_TRACE(testing::PrintToString(mbps));
    DesktopDirectRateHold hold(6000000, 4000000);
    const auto samples = Feed()
                             .every(0, 20, 1, {.availableMbps = mbps})
                             .every(21, 23, 1, {.queueMS = 75.0, .availableMbps = mbps})
                             .samples;
    std::vector<std::pair<double, std::int64_t>> changes;
    for (const Sample& s : samples) {
      if (auto floor =
              hold.observe(s.lost, s.sent, s.queueMS, s.availableMbps, monotonicAt(s.now))) {
        changes.emplace_back(s.now, *floor);
      }
    }
    EXPECT_EQ(changes, (std::vector<std::pair<double, std::int64_t>>{{23, 3000000}}));
  }
}

TEST(DesktopDirectRateHold, ExtremeCountersAndDesignsStayDefined) {
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  DesktopDirectRateHold fresh(int64Max);
  EXPECT_EQ(fresh.observe(int64Min, int64Min, 5.0, 20.0, monotonicAt(0)), std::nullopt);
  EXPECT_EQ(fresh.observe(int64Max, int64Max, 5.0, 20.0, monotonicAt(1)),
            std::nullopt);  // overflow
  DesktopDirectRateHold hold(int64Max, int64Max - 1);
  EXPECT_EQ(hold.observe(0, 0, 75.0, inf, monotonicAt(10)), std::nullopt);
  EXPECT_EQ(hold.observe(0, 100, 75.0, inf, monotonicAt(20)), int64Max / 4 * 3 + 1);  // 3/4 floor
  DesktopDirectRateHold huge(int64Max, int64Max - 100);
  huge.observe(0, 0, 5.0, 1e300, monotonicAt(0));
  for (double t = 1; t <= 9; ++t) {
    huge.observe(0, 100 * static_cast<std::int64_t>(t), 5.0, 1e300, monotonicAt(t));
  }
  EXPECT_EQ(huge.floor(), int64Max);
}

}  // namespace
}  // namespace hx
