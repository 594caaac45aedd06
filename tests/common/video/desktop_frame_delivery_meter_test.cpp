#include "common/video/desktop_frame_delivery_meter.h"

#include <gtest/gtest.h>

#include "tests/support/fake_webrtc_engine.h"

namespace hx {
namespace {

class DesktopFrameDeliveryMeterTest : public ::testing::Test {
 protected:
  double now = 100.0;
  DesktopFrameDeliveryMeter meter{[this] { return monotonicAt(now); }};
  test::FakeRemoteTrack track{"desktop", "H265"};

  void frameAt(double at, std::uint32_t stamp) {
    now = at;
    track.deliver(stamp);
  }
};

TEST_F(DesktopFrameDeliveryMeterTest, CountsEachFrameOnceByItsRtpTimestamp) {
  meter.attach(track);
  frameAt(100.000, 3000);
  frameAt(100.020, 6000);
  frameAt(100.030, 6000);  // the same frame rendered again
  frameAt(100.050, 9000);
  const FrameDeliverySnapshot snapshot = meter.snapshot();
  EXPECT_EQ(snapshot.uniqueFrames, 3);
  ASSERT_TRUE(snapshot.maximumGapMS);
  EXPECT_NEAR(*snapshot.maximumGapMS, 30.0, 1e-6);
}

TEST_F(DesktopFrameDeliveryMeterTest, IgnoresAFrameThatArrivesNoLaterThanThePreviousOne) {
  meter.attach(track);
  frameAt(100.0, 3000);
  frameAt(100.0, 6000);
  EXPECT_EQ(meter.snapshot().uniqueFrames, 1);
}

TEST_F(DesktopFrameDeliveryMeterTest, SeesNothingBeforeItIsAttached) {
  frameAt(100.0, 3000);
  EXPECT_EQ(meter.snapshot().uniqueFrames, 0);
}

}  // namespace
}  // namespace hx
