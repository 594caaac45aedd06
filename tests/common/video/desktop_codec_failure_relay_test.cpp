#include "common/video/desktop_codec_failure_relay.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

class DesktopCodecFailureRelayTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<DesktopCodecFailureRelay> relay = DesktopCodecFailureRelay::create(loop, true);
  const Uuid encoder = Uuid::random();

  static DesktopCaptureMetadata content(std::uint64_t generation,
                                        std::optional<double> changed = 0.0) {
    return DesktopCaptureMetadata(generation, 1000, changed, false);
  }
  static DesktopCaptureMetadata refinementOf(std::uint64_t generation) {
    return DesktopCaptureMetadata(generation, 1000, 0.0, true);
  }

  // An encoder that is ready, a network that has been clean for two samples,
  // and content that changed at `changedAt`.
  void readyWithStillContent(MonotonicTime changedAt) {
    relay->claimOwner(encoder);
    relay->markReady(encoder);
    relay->noteContent(content(5, 0.3), changedAt);
    relay->noteFeedback(5.0, 0, changedAt);
    relay->noteFeedback(5.0, 0, changedAt);
  }
};

TEST_F(DesktopCodecFailureRelayTest, TwoRefreshRequestsMakeOneKeyFrame) {
  relay->requestRefresh();
  relay->requestRefresh();
  EXPECT_TRUE(relay->takeRefresh());
  EXPECT_FALSE(relay->takeRefresh());
  relay->requestReset();
  EXPECT_TRUE(relay->takeReset());
  EXPECT_FALSE(relay->takeReset());
}

TEST_F(DesktopCodecFailureRelayTest, FailuresReachTheCallbackOnTheLoopWhileTheRelayLives) {
  int calls = 0;
  relay->setCallback([&] { ++calls; });
  relay->reportFailure();
  relay->reportFailure();
  EXPECT_EQ(calls, 0);
  loop.runUntilIdle();
  EXPECT_EQ(calls, 2);
  relay->reportFailure();
  relay.reset();
  loop.runUntilIdle();
  EXPECT_EQ(calls, 2);
}

TEST_F(DesktopCodecFailureRelayTest,
       OwnershipPassesToTheNewestEncoderAndAnOldReleaseLeavesItAlone) {
  const Uuid newer = Uuid::random();
  relay->claimOwner(encoder);
  relay->markReady(encoder);
  relay->noteEncoded(encoder, 1000, 4.0, true, std::nullopt);
  // A newer encoder marking itself ready takes over with fresh state.
  const std::int64_t epoch = relay->currentEpoch();
  relay->markReady(newer);
  EXPECT_EQ(relay->encoderOwner(), newer);
  EXPECT_EQ(relay->currentEpoch(), epoch + 1);
  relay->noteEncoded(newer, 2000, 4.0, false, std::nullopt);
  const auto before = relay->snapshot(loop.now());
  // Late output and a release of the old encoder change nothing.
  relay->noteEncoded(encoder, 9999, 4.0, true, std::nullopt);
  relay->releaseOwner(encoder);
  EXPECT_EQ(relay->encoderOwner(), newer);
  EXPECT_EQ(relay->currentEpoch(), epoch + 1);
  loop.advance(Seconds(2));
  const auto after = relay->snapshot(loop.now());
  EXPECT_EQ(after.encodedFrames, 1);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_TRUE(relay->encoderReady());
  // The owner's own release resets and clears.
  relay->releaseOwner(newer);
  EXPECT_FALSE(relay->encoderOwner());
  EXPECT_FALSE(relay->encoderReady());
  EXPECT_EQ(relay->currentEpoch(), epoch + 2);
}

TEST_F(DesktopCodecFailureRelayTest,
       RefinementIsGrantedOnStillContentAndSpacedUnlessTheGrantWasSubmitted) {
  const MonotonicTime start = loop.now();
  readyWithStillContent(start);
  // Not before the content has been still for 0.25 s.
  EXPECT_FALSE(relay->refinementDue(start + milliseconds(200)));
  const auto first = relay->refinementDue(start + milliseconds(300));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->refinement);
  EXPECT_EQ(first->generation, 5u);
  // The grant waits for its frame for 0.25 s.
  EXPECT_FALSE(relay->refinementDue(start + milliseconds(450)));
  relay->noteSubmitted(first);
  relay->noteEncoded(encoder, 500, 3.0, false, first);
  EXPECT_TRUE(relay->refinementDue(start + milliseconds(460)));
  loop.advance(Seconds(2));
  EXPECT_EQ(relay->snapshot(loop.now()).refinementSubmissions, 2);
}

TEST_F(DesktopCodecFailureRelayTest, RefinementConditionsThatSayNo) {
  const MonotonicTime start = loop.now();
  const MonotonicTime later = start + milliseconds(500);
  struct Case {
    const char* name;
    std::function<void()> script;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"a clean network", [] {}, true},
      {"the encoder is busy", [&] { relay->noteSubmitted(content(5, 0.3)); }, false},
      {"a refinement frame noted as content", [&] { relay->noteContent(refinementOf(6), later); },
       true},
      {"one loss count only",
       [&] {
         relay->claimOwner(encoder);
         relay->markReady(encoder);
         relay->noteContent(content(5, 0.3), start);
         relay->noteFeedback(5.0, 3, start);
       },
       false},
      {"feedback without loss counts",
       [&] {
         relay->claimOwner(encoder);
         relay->markReady(encoder);
         relay->noteContent(content(5, 0.3), start);
         relay->noteFeedback(5.0, std::nullopt, start);
         relay->noteFeedback(5.0, std::nullopt, start);
       },
       false},
      {"a key frame is pending", [&] { relay->requestRefresh(); }, false},
      {"frames arrive without metadata",
       [&] {
         relay->noteSubmitted(std::nullopt);
         relay->noteEncoded(encoder, 100, 1.0, false, std::nullopt);
       },
       false},
      {"the floor was refused", [&] { relay->noteProperty("minimumQP", -12900); }, false},
  };
  for (const Case& c : cases) {
    relay = DesktopCodecFailureRelay::create(loop, true);
    readyWithStillContent(start);
    c.script();
    EXPECT_EQ(relay->refinementDue(later).has_value(), c.granted) << c.name;
  }
  // A busy encoder only delays: the budget is not spent.
  relay = DesktopCodecFailureRelay::create(loop, true);
  readyWithStillContent(start);
  relay->noteSubmitted(content(5, 0.3));
  EXPECT_FALSE(relay->refinementDue(later));
  relay->noteEncoded(encoder, 100, 1.0, false, content(5, 0.3));
  EXPECT_TRUE(relay->refinementDue(later));
  // Off altogether.
  relay = DesktopCodecFailureRelay::create(loop, false);
  readyWithStillContent(start);
  EXPECT_FALSE(relay->refinementDue(later));
}

TEST_F(DesktopCodecFailureRelayTest, AMissingMetadataBridgeTurnsRefinementOffUntilTheNextReset) {
  readyWithStillContent(loop.now());
  relay->noteSubmitted(std::nullopt);
  EXPECT_FALSE(relay->refinementSupported());
  loop.advance(Seconds(2));
  EXPECT_EQ(relay->snapshot(loop.now()).propertyStatus.at("metadataBridge"), -1);
  relay->claimOwner(encoder);
  EXPECT_TRUE(relay->refinementSupported());
}

TEST_F(DesktopCodecFailureRelayTest, RefinementFramesLowerTheFloorByCompletedPairs) {
  readyWithStillContent(loop.now());
  // base 28 at 4000 kbps: the floor is 28; every two finished refinements take 2 off, down to 18.
  std::vector<int> floors;
  for (int i = 0; i < 12; ++i) {
    floors.push_back(relay->qpFloor(28, 4000, false, false, refinementOf(5), true));
    relay->noteEncoded(encoder, 100, 1.0, false, refinementOf(5));
  }
  EXPECT_EQ(floors, (std::vector<int>{28, 28, 26, 26, 24, 24, 22, 22, 20, 20, 18, 18}));
  // Another generation's refinement, or no refinement, gets the rate floor.
  EXPECT_EQ(relay->qpFloor(28, 4000, false, false, refinementOf(4), true), 28);
  EXPECT_EQ(relay->qpFloor(28, 4000, false, false, content(5), true), 28);
  // With refinement off, refinement frames never go below the rate floor.
  auto off = DesktopCodecFailureRelay::create(loop, false);
  off->noteContent(content(5, 0.3), loop.now());
  off->noteEncoded(std::nullopt, 100, 1.0, false, refinementOf(5));
  off->noteEncoded(std::nullopt, 100, 1.0, false, refinementOf(5));
  EXPECT_EQ(off->qpFloor(28, 4000, false, false, refinementOf(5), true), 28);
  EXPECT_EQ(off->qpFloor(28, 4000, true, true, std::nullopt, true), 48);
  EXPECT_EQ(off->qpFloor(28, 1000, false, false, std::nullopt, true), 34);
}

}  // namespace
}  // namespace hx
