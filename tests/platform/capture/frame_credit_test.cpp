#include "platform/capture/frame_credit.h"

#include <gtest/gtest.h>

namespace hx::capture {
namespace {

MonotonicTime at(double ms) { return monotonicAt(100.0 + ms / 1000); }

TEST(FrameCredit, ContentAtTheFrameRateIsTakenTheMomentItChanges) {
  FrameCredit credit(30, at(0));
  // Changes every 33.3 ms, whatever their phase, and one late grab.
  for (double t : {5.0, 38.3, 71.7, 105.0, 150.0, 171.7, 205.0}) {
    EXPECT_EQ(credit.availableAt(at(t)), at(t)) << t;
    EXPECT_TRUE(credit.take(at(t))) << t;
  }
}

TEST(FrameCredit, FasterContentIsHeldToTheFrameRateOnAverage) {
  FrameCredit credit(30, at(0));
  int taken = 0;
  // A change every millisecond for a second.
  for (int t = 0; t < 1000; ++t) taken += credit.take(at(t)) ? 1 : 0;
  // The reserve, then one per 33.3 ms.
  EXPECT_GE(taken, 31);
  EXPECT_LE(taken, 32);
}

TEST(FrameCredit, SaysWhenTheNextPictureMayBeTaken) {
  FrameCredit credit(20, at(0));
  EXPECT_TRUE(credit.take(at(0)));
  EXPECT_TRUE(credit.take(at(0)));
  EXPECT_FALSE(credit.take(at(10)));
  EXPECT_EQ(credit.availableAt(at(10)), at(50));
  EXPECT_TRUE(credit.take(at(50)));
  // A clock that steps back changes nothing.
  EXPECT_EQ(credit.availableAt(at(40)), at(100));
}

}  // namespace
}  // namespace hx::capture
