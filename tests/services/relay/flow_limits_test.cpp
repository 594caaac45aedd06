#include "services/relay/flow_limits.h"

#include <gtest/gtest.h>

namespace hx::relay {
namespace {

constexpr MonotonicTime kStart = monotonicAt(1000.0);

MonotonicTime at(double seconds) { return kStart + std::chrono::duration_cast<MonotonicClock::duration>(Seconds(seconds)); }

TEST(InboundMeterTest, ABurstReadsOnThenTheRateSetsTheWait) {
  // 1000 bytes/s with 2000 in a burst; 10 messages/s with 4 in a burst.
  InboundMeter meter(1000, 2000, 10, 4, kStart);
  EXPECT_EQ(meter.take(1000, at(0)), Seconds(0));
  EXPECT_EQ(meter.take(1000, at(0)), Seconds(0));
  // 500 bytes into debt: half a second before the next read.
  EXPECT_DOUBLE_EQ(meter.take(500, at(0)).count(), 0.5);
  // Paid off and refilled, but never past the burst.
  EXPECT_EQ(meter.take(10, at(100)), Seconds(0));

  InboundMeter small(1000000, 1000000, 10, 4, kStart);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(small.take(1, at(0)), Seconds(0)) << i;
  EXPECT_DOUBLE_EQ(small.take(1, at(0)).count(), 0.1) << "the fifth tiny message waits for the message rate";
  EXPECT_DOUBLE_EQ(small.take(1, at(0.1)).count(), 0.1);
}

TEST(SourceGateTest, OpenConnectionsAndNewOnesPerMinuteAreBoundedPerSource) {
  SourceGate gate(/*maxOpen=*/2, /*newPerMinute=*/3);
  EXPECT_TRUE(gate.admit("192.0.2.1", at(0)));
  EXPECT_TRUE(gate.admit("192.0.2.1", at(0)));
  EXPECT_FALSE(gate.admit("192.0.2.1", at(0))) << "a third open one";
  EXPECT_TRUE(gate.admit("192.0.2.2", at(0))) << "another source counts apart";
  gate.ended("192.0.2.1");
  EXPECT_TRUE(gate.admit("192.0.2.1", at(1))) << "the third of the minute, with room again";
  gate.ended("192.0.2.1");
  EXPECT_FALSE(gate.admit("192.0.2.1", at(59))) << "a fourth new one within the minute";
  EXPECT_TRUE(gate.admit("192.0.2.1", at(60)));
  EXPECT_EQ(gate.open("192.0.2.1"), 2u);

  // Sources with nothing open are forgotten once their minute is over.
  gate.ended("192.0.2.2");
  gate.prune(at(61));
  EXPECT_EQ(gate.open("192.0.2.2"), 0u);
  EXPECT_EQ(gate.open("192.0.2.1"), 2u);
}

}  // namespace
}  // namespace hx::relay
