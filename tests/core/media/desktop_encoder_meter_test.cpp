#include "core/media/desktop_encoder_meter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

void encodeSizes(DesktopEncoderMeter& meter, const std::vector<std::int64_t>& sizes) {
  for (std::int64_t bytes : sizes) meter.encoded(bytes, 1.0, false, false, std::nullopt);
}

TEST(DesktopEncoderMeter, FreshSnapshotIsEmptyAndCachedForOneSecond) {
  DesktopEncoderMeter meter;
  const DesktopEncoderSnapshot first = meter.snapshot(monotonicAt(100.0));
  EXPECT_EQ(first, DesktopEncoderSnapshot{});
  EXPECT_EQ(encodeJson(first),
            R"({"generation":0,"keyframeCount":0,"encodedFrames":0,"skippedBeforeEncode":0,)"
            R"("replacedBeforeEncode":0,"refinementSubmissions":0,"refinementEncodedFrames":0,)"
            R"("propertyStatus":{}})");

  encodeSizes(meter, {500});
  EXPECT_EQ(meter.snapshot(monotonicAt(100.5)), first);
  EXPECT_EQ(meter.snapshot(monotonicAt(100.999)), first);
  const DesktopEncoderSnapshot next = meter.snapshot(monotonicAt(101.0));
  EXPECT_EQ(next.encodedFrames, 1);
  EXPECT_EQ(next.frameBytesMax, 500);
}

TEST(DesktopEncoderMeter, PercentilesOfOneInterval) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::vector<double> times;
    std::optional<double> p50, p95, timeP95, timeP99;
  };
  std::vector<double> oneToTwenty;
  for (int i = 1; i <= 20; ++i) oneToTwenty.push_back(i);
  const std::vector<Case> cases = {
      {"four sizes", {300, 100, 400, 200}, {}, 200.0, 400.0, {}, {}},
      {"single sample is every percentile", {70}, {3.5}, 70.0, 70.0, 3.5, 3.5},
      {"twenty times", {}, oneToTwenty, {}, {}, 19.0, 20.0},
  };
  for (const Case& c : cases) {
    DesktopEncoderMeter meter;
    for (std::size_t i = 0; i < std::max(c.sizes.size(), c.times.size()); ++i) {
      meter.encoded(i < c.sizes.size() ? c.sizes[i] : 1, i < c.times.size() ? c.times[i] : 0.0,
                    false, false, std::nullopt);
    }
    const DesktopEncoderSnapshot s = meter.snapshot(monotonicAt(0));
    if (!c.sizes.empty()) {
      EXPECT_EQ(s.frameBytesP50, c.p50) << c.name;
      EXPECT_EQ(s.frameBytesP95, c.p95) << c.name;
    }
    if (!c.times.empty()) {
      EXPECT_EQ(s.encodeMSP95, c.timeP95) << c.name;
      EXPECT_EQ(s.encodeMSP99, c.timeP99) << c.name;
    }
  }
}

TEST(DesktopEncoderMeter, SamplesRestartEachIntervalWhileCountersRunOn) {
  DesktopEncoderMeter meter;
  meter.encoded(9000, 8.0, true, false, std::nullopt);
  encodeSizes(meter, {100, 200});
  meter.skip();
  meter.replace();
  meter.replace();
  meter.submitRefinement();
  meter.encoded(50, 2.0, false, true, std::nullopt);
  meter.property("reservoir", -12900);
  meter.property("reservoir", 0);
  meter.property("reservoirReset", 0);

  const DesktopEncoderSnapshot first = meter.snapshot(monotonicAt(0));
  EXPECT_EQ(first.keyframeBytesMax, 9000);
  EXPECT_EQ(first.frameBytesMax, 9000);
  EXPECT_EQ(first.encodedFrames, 4);
  EXPECT_EQ(first.keyframeCount, 1);
  EXPECT_EQ(first.skippedBeforeEncode, 1);
  EXPECT_EQ(first.replacedBeforeEncode, 2);
  EXPECT_EQ(first.refinementSubmissions, 1);
  EXPECT_EQ(first.refinementEncodedFrames, 1);
  EXPECT_EQ(first.propertyStatus,
            (std::map<std::string, std::int64_t>{{"reservoir", 0}, {"reservoirReset", 0}}));

  encodeSizes(meter, {10});
  const DesktopEncoderSnapshot second = meter.snapshot(monotonicAt(1));
  EXPECT_EQ(second.encodedFrames, 5);
  EXPECT_EQ(second.keyframeCount, 1);
  EXPECT_EQ(second.frameBytesMax, 10);
  EXPECT_EQ(second.frameBytesP95, 10.0);
  EXPECT_FALSE(second.keyframeBytesMax);

  EXPECT_EQ(meter.snapshot(monotonicAt(2)).frameBytesMax, std::nullopt);
}

TEST(DesktopEncoderMeter, DistinctContentGenerations) {
  using Gen = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    std::vector<Gen> generations;
    std::optional<std::int64_t> distinct;
  };
  const std::vector<Case> cases = {
      {"repeats and gaps", {7, 7, 8, std::nullopt, 8}, 2},
      {"a gap does not forget the last generation", {7, std::nullopt, 7}, 1},
      {"going back counts as a change", {7, 8, 7}, 3},
      {"no metadata leaves it absent", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    DesktopEncoderMeter meter;
    for (Gen g : c.generations) meter.encoded(1, 1, false, false, g);
    EXPECT_EQ(meter.snapshot(monotonicAt(0)).distinctContentEncodedFrames, c.distinct) << c.name;
  }
  DesktopEncoderMeter meter;
  meter.encoded(1, 1, false, false, 3);
  EXPECT_NE(encodeJson(meter.snapshot(monotonicAt(0))).find(R"("distinctContentEncodedFrames":1)"),
            std::string::npos);
}

TEST(DesktopEncoderMeter, SampleCapStillCountsFrames) {
  DesktopEncoderMeter meter;
  for (std::size_t i = 0; i < DesktopEncoderMeter::sampleCap; ++i) {
    meter.encoded(100, 1.0, false, false, std::nullopt);
  }
  meter.encoded(1'000'000, 500.0, true, false, std::nullopt);
  const DesktopEncoderSnapshot s = meter.snapshot(monotonicAt(0));
  EXPECT_EQ(s.encodedFrames, 1025);
  EXPECT_EQ(s.keyframeCount, 1);
  EXPECT_EQ(s.frameBytesMax, 100);
  EXPECT_EQ(s.encodeMSP99, 1.0);
  EXPECT_FALSE(s.keyframeBytesMax);
}

TEST(DesktopEncoderMeter, NonFiniteEncodeTimeIsNotRanked) {
  DesktopEncoderMeter meter;
  meter.encoded(10, std::numeric_limits<double>::quiet_NaN(), false, false, std::nullopt);
  meter.encoded(20, 4.0, false, false, std::nullopt);
  meter.encoded(30, std::numeric_limits<double>::infinity(), false, false, std::nullopt);
  const DesktopEncoderSnapshot s = meter.snapshot(monotonicAt(0));
  EXPECT_EQ(s.encodedFrames, 3);
  EXPECT_EQ(s.frameBytesMax, 30);
  EXPECT_EQ(s.encodeMSP99, 4.0);
  EXPECT_NO_THROW(encodeJson(s));
}

TEST(DesktopEncoderMeter, ResetStartsTheNextGenerationWithoutCache) {
  DesktopEncoderMeter meter;
  for (int i = 0; i < 3; ++i) meter.reset();
  meter.encoded(100, 1, true, true, 9);
  meter.property("x", 1);
  (void)meter.snapshot(monotonicAt(50));
  meter.reset();
  DesktopEncoderSnapshot expected;
  expected.generation = 4;
  EXPECT_EQ(meter.snapshot(monotonicAt(50.1)), expected);
}

TEST(DesktopEncoderSnapshot, Json) {
  DesktopEncoderSnapshot s{.generation = 2,
                           .frameBytesP50 = 1500,
                           .frameBytesP95 = 4000.5,
                           .frameBytesMax = 9000,
                           .keyframeBytesMax = 9000,
                           .keyframeCount = 1,
                           .encodeMSP95 = 11.25,
                           .encodeMSP99 = 14,
                           .encodedFrames = 60,
                           .distinctContentEncodedFrames = 12,
                           .skippedBeforeEncode = 1,
                           .replacedBeforeEncode = 2,
                           .refinementSubmissions = 3,
                           .refinementEncodedFrames = 3,
                           .propertyStatus = {{"reservoir", -12902}}};
  EXPECT_EQ(decodeJson<DesktopEncoderSnapshot>(encodeJson(s)), s);

  Json j = toJson(s);
  j.erase("propertyStatus");
  EXPECT_THROW(fromJson<DesktopEncoderSnapshot>(j), DecodeError);
  j = toJson(s);
  j["frameBytesMax"] = nullptr;
  EXPECT_FALSE(fromJson<DesktopEncoderSnapshot>(j).frameBytesMax);
  j["propertyStatus"] = {{"reservoir", "ok"}};
  EXPECT_THROW(fromJson<DesktopEncoderSnapshot>(j), DecodeError);
}

}  // namespace
}  // namespace hx
