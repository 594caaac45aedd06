#include "core/media/frame_delivery_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

struct SentFrame {
  std::uint32_t stamp;
  double at;
};

FrameDeliverySnapshot deliver(const std::vector<SentFrame>& frames) {
  FrameDeliveryTracker tracker;
  for (const SentFrame& f : frames) tracker.observe(f.stamp, monotonicAt(f.at));
  return tracker.snapshot();
}

// Frames whose gaps are 1 ms, 2 ms, ... `count` ms, in that order.
std::vector<SentFrame> growingGaps(int count) {
  std::vector<SentFrame> frames{{0, 0.0}};
  double at = 0;
  for (int i = 1; i <= count; ++i) {
    at += i / 1000.0;
    frames.push_back({static_cast<std::uint32_t>(i), at});
  }
  return frames;
}

TEST(FrameDeliveryTracker, CountsFramesAndIntervals) {
  struct Case {
    const char* name;
    std::vector<SentFrame> frames;
    FrameDeliverySnapshot expected;
  };
  const std::vector<Case> cases = {
      {"no frame", {}, {0, std::nullopt, std::nullopt}},
      {"first frame has no interval", {{5, 1.0}}, {1, std::nullopt, std::nullopt}},
      {"a repeated stamp is the same frame", {{1, 0.0}, {1, 0.01}, {2, 0.04}}, {2, 40.0, 40.0}},
      {"a frame not later than the last is dropped whole",
       {{1, 1.0}, {2, 1.0}, {3, 0.5}, {2, 1.02}},
       {2, 20.0, 20.0}},
      {"four intervals", {{1, 0.0}, {2, 0.01}, {3, 0.03}, {4, 0.06}, {5, 0.1}}, {5, 40.0, 40.0}},
      {"twenty intervals rank the 19th", growingGaps(20), {21, 19.0, 20.0}},
  };
  for (const Case& c : cases) {
    const FrameDeliverySnapshot s = deliver(c.frames);
    EXPECT_EQ(s.uniqueFrames, c.expected.uniqueFrames) << c.name;
    ASSERT_EQ(s.intervalP95MS.has_value(), c.expected.intervalP95MS.has_value()) << c.name;
    if (s.intervalP95MS) {
      EXPECT_NEAR(*s.intervalP95MS, *c.expected.intervalP95MS, 1e-6) << c.name;
      EXPECT_NEAR(*s.maximumGapMS, *c.expected.maximumGapMS, 1e-6) << c.name;
    }
  }
}

TEST(FrameDeliveryTracker, KeepsOnlyTheLatest600Intervals) {
  // One 500 ms stall, then 600 even 10 ms intervals push it out of the window.
  FrameDeliveryTracker tracker;
  tracker.observe(0, monotonicAt(0.0));
  tracker.observe(1, monotonicAt(0.5));
  for (std::uint32_t i = 2; i <= 600; ++i) tracker.observe(i, monotonicAt(0.5 + (i - 1) * 0.01));
  EXPECT_NEAR(*tracker.snapshot().maximumGapMS, 500.0, 1e-6);
  tracker.observe(601, monotonicAt(0.5 + 600 * 0.01));
  const FrameDeliverySnapshot s = tracker.snapshot();
  EXPECT_EQ(s.uniqueFrames, 602);
  EXPECT_NEAR(*s.maximumGapMS, 10.0, 1e-6);
}

TEST(FrameDeliveryTracker, StampWrapsAroundLikeAnyOtherChange) {
  FrameDeliveryTracker tracker;
  tracker.observe(0xFFFFFFFFu, monotonicAt(1.0));
  tracker.observe(0, monotonicAt(1.016));
  EXPECT_EQ(tracker.snapshot().uniqueFrames, 2);
}

TEST(FrameDeliverySnapshot, Json) {
  EXPECT_EQ(encodeJson(FrameDeliverySnapshot{.uniqueFrames = 3}), R"({"uniqueFrames":3})");
  const FrameDeliverySnapshot full{7, 16.5, 40.0};
  EXPECT_EQ(encodeJson(full), R"({"uniqueFrames":7,"intervalP95MS":16.5,"maximumGapMS":40.0})");
  EXPECT_EQ(decodeJson<FrameDeliverySnapshot>(encodeJson(full)), full);
  EXPECT_EQ(decodeJson<FrameDeliverySnapshot>(R"({"uniqueFrames":1,"maximumGapMS":null})"),
            FrameDeliverySnapshot{.uniqueFrames = 1});
  EXPECT_THROW(decodeJson<FrameDeliverySnapshot>(R"({"intervalP95MS":1})"), DecodeError);
  EXPECT_THROW(decodeJson<FrameDeliverySnapshot>(R"({"uniqueFrames":1.5})"), DecodeError);
}

}  // namespace
}  // namespace hx
