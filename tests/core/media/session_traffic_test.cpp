#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/media/session_traffic_accumulator.h"

namespace hx {
namespace {

struct Reading {
  std::vector<TrafficCounter> counters;
  double at;
};

TEST(SessionTrafficAccumulator, FoldsReadingsIntoTotalsAndRates) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    SessionTraffic expected;
  };
  const std::vector<Case> cases = {
      {"first reading counts whole values without a rate",
       {{{{"a", 100, 50}}, 0}},
       {100, 50, 0, 0}},
      {"rate over the elapsed time",
       {{{{"a", 100, 50}}, 0}, {{{"a", 300, 150}}, 2}},
       {300, 150, 100, 50}},
      {"a restarted counter adds its new value",
       {{{{"a", 300, 0}}, 0}, {{{"a", 40, 0}}, 1}},
       {340, 0, 40, 0}},
      {"the first of two equal identifiers wins",
       {{{{"a", 10, 1}, {"a", 999, 999}}, 0}, {{{"a", 20, 2}}, 1}},
       {20, 2, 10, 1}},
      {"a missing counter resumes from its last value",
       {{{{"a", 100, 0}, {"b", 10, 0}}, 0}, {{{"b", 20, 0}}, 1}, {{{"a", 150, 0}}, 2}},
       {170, 0, 50, 0}},
      {"same time adds bytes but reports no rate",
       {{{{"a", 100, 0}}, 1}, {{{"a", 180, 0}}, 1}},
       {180, 0, 0, 0}},
      {"time going backwards reports no rate",
       {{{{"a", 100, 0}}, 5}, {{{"a", 180, 0}}, 4}},
       {180, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SessionTrafficAccumulator accumulator;
    for (const Reading& r : c.readings) accumulator.observe(r.counters, monotonicAt(r.at));
    EXPECT_EQ(accumulator.value(), c.expected) << c.name;
  }
}

TEST(SessionTrafficAccumulator, StopZeroesRatesOnly) {
  SessionTrafficAccumulator accumulator;
  accumulator.observe({{"a", 100, 10}}, monotonicAt(0));
  accumulator.observe({{"a", 300, 30}}, monotonicAt(1));
  accumulator.stop();
  EXPECT_EQ(accumulator.value(), (SessionTraffic{300, 30, 0, 0}));
  EXPECT_EQ(accumulator.value().total(), 330u);
  // Rates pick up again against the readings kept before the stop.
  accumulator.observe({{"a", 400, 30}}, monotonicAt(2));
  EXPECT_EQ(accumulator.value(), (SessionTraffic{400, 30, 100, 0}));
}

TEST(TrafficRecords, Json) {
  const TrafficCounter counter{"signal:1", 18446744073709551615u, 0};
  EXPECT_EQ(encodeJson(counter), R"({"id":"signal:1","sent":18446744073709551615,"received":0})");
  EXPECT_EQ(decodeJson<TrafficCounter>(encodeJson(counter)), counter);
  EXPECT_THROW(decodeJson<TrafficCounter>(R"({"id":"a","sent":1})"), DecodeError);
  EXPECT_THROW(decodeJson<TrafficCounter>(R"({"id":"a","sent":-1,"received":0})"), DecodeError);

  const SessionTraffic traffic{5, 6, 1.5, 0};
  EXPECT_EQ(encodeJson(traffic),
            R"({"sent":5,"received":6,"uploadBytesPerSecond":1.5,"downloadBytesPerSecond":0.0})");
  EXPECT_EQ(decodeJson<SessionTraffic>(encodeJson(traffic)), traffic);
  EXPECT_THROW(decodeJson<SessionTraffic>(R"({"sent":5,"received":6,"uploadBytesPerSecond":1})"),
               DecodeError);
}

}  // namespace
}  // namespace hx
