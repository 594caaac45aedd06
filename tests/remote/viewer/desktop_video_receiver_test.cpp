#include "remote/viewer/desktop_video_receiver.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/h264_stream.h"

namespace hx {
namespace {

class DesktopVideoReceiverTest : public ::testing::Test {
 protected:
  DesktopVideoReceiverTest() {
    receiver = DesktopVideoReceiver::create({
        .decoding = decoding,
        .codecControl = DesktopCodecFailureRelay::create(decoding, false),
        .noteFrame = [this](std::uint32_t rtp) { noted.push_back(rtp); },
        .requestKeyFrame = [this] { ++keyFrameRequests; },
        .present = [this](DesktopFrame frame) { frames.push_back(std::move(frame)); },
        .clock = [this] { return decoding.now(); },
    });
  }

  void receive(const Bytes& unit, std::uint32_t rtp, bool key, const std::string& codec = "H264") {
    receiver->receive(codec, webrtc::ReceivedVideoFrame{unit, rtp, key});
  }
  // Lets the decoding thread take what waits.
  void decode() { decoding.advance(Seconds(0)); }

  ManualEventLoop decoding;
  std::shared_ptr<DesktopVideoReceiver> receiver;
  std::vector<std::uint32_t> noted;
  std::vector<DesktopFrame> frames;
  int keyFrameRequests = 0;
};

TEST(DesktopVideoReceiverDecoders, FollowTheCodecTheHostSends) {
  ManualEventLoop loop;
  const auto control = DesktopCodecFailureRelay::create(loop, false);
  const std::pair<const char*, const char*> cases[] = {
      {"H265", "libavcodec HEVC"},
      {"H264", "libavcodec H.264"},
      {"VP9", "libavcodec VP9"},
      {"AV1", "libavcodec AV1 (dav1d)"},
  };
  for (const auto& [codec, name] : cases) {
    const auto decoder = DesktopVideoReceiver::makeDecoder(codec, control);
    ASSERT_NE(decoder, nullptr) << codec;
    EXPECT_EQ(decoder->implementationName(), name);
  }
  EXPECT_EQ(DesktopVideoReceiver::makeDecoder("MJPEG", control), nullptr);
}

TEST_F(DesktopVideoReceiverTest, FramesAreCountedAtOnceAndDecodedOnTheDecodingThread) {
  const auto clip = test::encodedClip("H264", 320, 240, 5, 60);
  test::FakeRemoteTrack track("desktop", "H264");
  receive(clip.accessUnits[0], 0, true);
  receiver->attach(track);  // the fake track's frames are no key frames
  for (std::size_t i = 1; i < clip.accessUnits.size(); ++i) {
    track.deliver(static_cast<std::uint32_t>(3000 * i), clip.accessUnits[i]);
  }
  EXPECT_EQ(noted, (std::vector<std::uint32_t>{0, 3000, 6000, 9000, 12000}));
  EXPECT_TRUE(frames.empty());  // nothing decoded on the streaming thread
  decode();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4].width, 320);
  EXPECT_EQ(frames[4].height, 240);
  EXPECT_EQ(frames[4].buffer->format(), PixelBuffer::Format::i420);
  EXPECT_EQ(receiver->counters(), (DesktopVideoReceiver::Counters{.received = 5, .decoded = 5}));
  EXPECT_EQ(keyFrameRequests, 0);
}

TEST_F(DesktopVideoReceiverTest, DecodingStartsAtAKeyFrameThatIsAskedFor) {
  const auto clip = test::encodedClip("H264", 320, 240, 4, 60);
  receive(clip.accessUnits[1], 3000, false);
  receive(clip.accessUnits[2], 6000, false);
  decode();
  EXPECT_EQ(keyFrameRequests, 1);
  decoding.advance(DesktopVideoReceiver::kKeyFrameRequestSpacing);
  receive(clip.accessUnits[3], 9000, false);
  decode();
  EXPECT_EQ(keyFrameRequests, 2);
  EXPECT_TRUE(frames.empty());
  receive(clip.accessUnits[0], 12000, true);
  receive(clip.accessUnits[1], 15000, false);
  decode();
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(receiver->counters(), (DesktopVideoReceiver::Counters{.received = 5, .decoded = 2, .dropped = 3}));
}

TEST_F(DesktopVideoReceiverTest, EveryCodecTheHostSendsDecodes) {
  for (const char* codec : {"H264", "H265", "VP9", "AV1"}) {
    SCOPED_TRACE(codec);
    const auto clip = test::encodedClip(codec, 320, 240, 4, 60);
    ASSERT_EQ(clip.accessUnits.size(), 4u);
    EXPECT_TRUE(clip.keyFrames[0]);
    EXPECT_FALSE(clip.keyFrames[1]);
    frames.clear();
    for (std::size_t i = 0; i < clip.accessUnits.size(); ++i) {
      receive(clip.accessUnits[i], static_cast<std::uint32_t>(i), clip.keyFrames[i], codec);
    }
    decode();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].width, 320);
    EXPECT_EQ(frames[3].height, 240);
  }
  EXPECT_EQ(receiver->counters(), (DesktopVideoReceiver::Counters{.received = 16, .decoded = 16}));
}

TEST_F(DesktopVideoReceiverTest, UnitsThatDoNotDecodeAskForAKeyFrameHalfASecondApart) {
  const auto clip = test::encodedClip("H264", 320, 240, 4, 60);
  Bytes damaged = clip.accessUnits[0];
  for (const auto& unit : test::h264Units(clip.accessUnits[0])) {
    if (unit.type != 5) continue;
    const auto at = static_cast<std::size_t>(unit.bytes.data() - clip.accessUnits[0].data());
    for (std::size_t i = at + 4; i < damaged.size(); i += 3) damaged[i] ^= 0x5a;
  }
  receive(damaged, 0, true);
  receive(clip.accessUnits[1], 3000, false);  // its key frame never decoded
  decode();
  EXPECT_EQ(keyFrameRequests, 1);
  decoding.advance(DesktopVideoReceiver::kKeyFrameRequestSpacing);
  receive(clip.accessUnits[2], 6000, false);
  decode();
  EXPECT_EQ(keyFrameRequests, 2);
  receive(clip.accessUnits[0], 9000, true);
  receive(clip.accessUnits[1], 12000, false);
  decode();
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(receiver->counters(), (DesktopVideoReceiver::Counters{.received = 5, .decoded = 2, .failed = 3}));
}

TEST_F(DesktopVideoReceiverTest, ABacklogIsDroppedUntilTheNextKeyFrame) {
  constexpr int kBehind = static_cast<int>(DesktopVideoReceiver::kMaxWaitingUnits);
  // Key frames at 0 and kBehind + 5; the decoder takes nothing meanwhile,
  // so the units before the second key frame are of no use when it comes.
  const auto clip = test::encodedClip("H264", 160, 120, kBehind + 7, kBehind + 5);
  ASSERT_TRUE(clip.keyFrames[kBehind + 5]);
  for (int i = 0; i < kBehind + 7; ++i) {
    receive(clip.accessUnits[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i), clip.keyFrames[static_cast<std::size_t>(i)]);
  }
  decode();
  // Five dropped as they came, the first kBehind skipped for the key frame.
  EXPECT_EQ(receiver->counters(),
            (DesktopVideoReceiver::Counters{.received = kBehind + 7, .decoded = 2, .dropped = kBehind + 5}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(keyFrameRequests, 1);
}

TEST_F(DesktopVideoReceiverTest, NothingIsShownAfterClose) {
  const auto clip = test::encodedClip("H264", 160, 120, 1, 60);
  receive(clip.accessUnits[0], 0, true);
  receiver->close();
  receive(clip.accessUnits[0], 1, true);
  decode();
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(noted.size(), 1u);
}

TEST_F(DesktopVideoReceiverTest, ACodecWithoutADecoderIsDropped) {
  receive(Bytes{1, 2, 3}, 0, true, "MJPEG");
  decode();
  EXPECT_EQ(receiver->counters(), (DesktopVideoReceiver::Counters{.received = 1, .dropped = 1}));
}

}  // namespace
}  // namespace hx
