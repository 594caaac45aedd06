#include "common/video/desktop_video_feed.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

class DesktopVideoFeedTest : public ::testing::Test {
 protected:
  struct Fed {
    std::shared_ptr<const DesktopCapturePixelBuffer> frame;
    std::int64_t timestampNs;
  };

  ManualEventLoop queue;
  std::shared_ptr<DesktopCodecFailureRelay> relay;
  std::shared_ptr<DesktopVideoFeed> feed;
  std::vector<Fed> fed;
  const Uuid encoder = Uuid::random();

  void make(bool refinement) {
    relay = DesktopCodecFailureRelay::create(queue, refinement);
    feed = DesktopVideoFeed::create(queue, relay, [this](auto frame, std::int64_t timestampNs) {
      fed.push_back({std::move(frame), timestampNs});
    });
  }
  std::int64_t nowNs() const {
    return std::chrono::duration_cast<nanoseconds>(queue.now().time_since_epoch()).count();
  }
  static std::shared_ptr<const PixelBuffer> picture(int scroll = 0) {
    return test::desktopPicture(32, 16, scroll);
  }
  static DesktopCaptureMetadata content(std::uint64_t generation, bool refinement = false) {
    return DesktopCaptureMetadata(generation, 100, 0.2, refinement);
  }
  std::int64_t replaced() {
    queue.advance(Seconds(2));  // past the meter's snapshot interval
    return relay->snapshot(queue.now()).replacedBeforeEncode;
  }
};

TEST_F(DesktopVideoFeedTest, OnlyTheNewestFrameWaitsAndTimestampsStrictlyIncrease) {
  make(false);
  const auto first = picture(1);
  const auto second = picture(2);
  const auto third = picture(3);
  const std::int64_t at = nowNs();
  feed->feedVideo(first, at, std::nullopt);
  feed->feedVideo(second, at, std::nullopt);  // same capture time
  feed->feedVideo(third, at - 5, content(1));
  queue.runUntilIdle();
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].frame->pixelBuffer(), third);
  EXPECT_EQ(fed[0].frame->captureMetadata(), content(1));
  EXPECT_EQ(fed[0].timestampNs, at + 2);
  EXPECT_EQ(replaced(), 2);

  feed->feedVideo(first, at, std::nullopt);
  queue.runUntilIdle();
  ASSERT_EQ(fed.size(), 2u);
  EXPECT_EQ(fed[1].timestampNs, at + 3);
  EXPECT_FALSE(fed[1].frame->captureMetadata());
}

TEST_F(DesktopVideoFeedTest, TheCaptureQueueAgeIsHowLongTheFrameWaited) {
  make(false);
  feed->feedVideo(picture(), nowNs() - 12500000, std::nullopt);
  queue.runUntilIdle();
  EXPECT_DOUBLE_EQ(feed->captureQueueAgeMS(), 12.5);
  // A capture time from the future counts as no wait.
  feed->feedVideo(picture(), nowNs() + 1000000000, std::nullopt);
  queue.runUntilIdle();
  EXPECT_EQ(feed->captureQueueAgeMS(), 0);
}

TEST_F(DesktopVideoFeedTest, RefinementFramesPassOnlyForTheContentKeptForThem) {
  make(true);
  feed->feedVideo(picture(), nowNs(), content(7));
  queue.runUntilIdle();
  ASSERT_EQ(fed.size(), 1u);
  feed->feedVideo(picture(), nowNs(), content(6, true));  // another generation
  queue.runUntilIdle();
  EXPECT_EQ(fed.size(), 1u);
  feed->feedVideo(picture(), nowNs(), content(7, true));
  queue.runUntilIdle();
  EXPECT_EQ(fed.size(), 2u);

  // Without refinement nothing is kept, so no refinement frame passes.
  make(false);
  fed.clear();
  feed->feedVideo(picture(), nowNs(), content(7));
  feed->feedVideo(picture(), nowNs(), content(7, true));
  queue.runUntilIdle();
  EXPECT_EQ(fed.size(), 1u);
  EXPECT_FALSE(fed[0].frame->captureMetadata()->refinement);
}

TEST_F(DesktopVideoFeedTest, StillContentIsFedAgainAsARefinementWhenTheCodecControlSaysSo) {
  make(true);
  relay->claimOwner(encoder);
  relay->markReady(encoder);
  const auto kept = picture(4);
  feed->feedVideo(kept, nowNs(), content(9));
  queue.runUntilIdle();
  ASSERT_EQ(fed.size(), 1u);
  // A clean network, twice.
  relay->noteFeedback(4.0, 0, queue.now());
  relay->noteFeedback(4.0, 0, queue.now());
  // The poll runs every 100 ms; the content must stand still for 250 ms first.
  queue.advance(milliseconds(200));
  EXPECT_EQ(fed.size(), 1u);
  queue.advance(milliseconds(100));
  ASSERT_EQ(fed.size(), 2u);
  EXPECT_EQ(fed[1].frame->pixelBuffer(), kept);
  ASSERT_TRUE(fed[1].frame->captureMetadata());
  EXPECT_TRUE(fed[1].frame->captureMetadata()->refinement);
  EXPECT_EQ(fed[1].frame->captureMetadata()->generation, 9u);
  EXPECT_EQ(fed[1].timestampNs, nowNs());

  // A new encoder owner (a new epoch) drops the kept frame: nothing more is re-fed.
  relay->claimOwner(Uuid::random());
  relay->markReady(std::nullopt);
  relay->noteFeedback(4.0, 0, queue.now());
  relay->noteFeedback(4.0, 0, queue.now());
  queue.advance(Seconds(1));
  EXPECT_EQ(fed.size(), 2u);
}

TEST_F(DesktopVideoFeedTest, NothingGoesOutAfterClose) {
  make(true);
  feed->feedVideo(picture(), nowNs(), content(1));
  feed->close();
  queue.runUntilIdle();
  feed->feedVideo(picture(), nowNs(), content(2));
  queue.advance(Seconds(1));
  EXPECT_TRUE(fed.empty());
}

}  // namespace
}  // namespace hx
