// The viewer's end of a desktop session against the host's end, both on the
// real WebRTC engine in this process: for every codec a device may ask for,
// the host's encoder feeds the track and the viewer's receiver decodes what
// arrives, with the host's pictures' colours where they were.

#include <gtest/gtest.h>

#include <mutex>

#include "common/desktop/rtc_session.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/protocol/video_quality.h"
#include "platform/runtime/loop_thread.h"
#include "remote/viewer/desktop_video_receiver.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 360;

// A flat picture with a bright block in its left half.
std::shared_ptr<test::MemoryPicture> blockPicture() {
  auto picture = std::make_shared<test::MemoryPicture>(PixelBuffer::Format::nv12, kPictureWidth, kPictureHeight);
  auto luma = picture->writablePlane(0);
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      const bool block = x >= 80 && x < 240 && y >= 100 && y < 260;
      luma[static_cast<std::size_t>(y * picture->stride(0) + x)] = block ? 220 : 40;
    }
  }
  for (auto& sample : picture->writablePlane(1)) sample = 128;
  return picture;
}

// The luma sample of a decoded picture at (x, y).
int lumaAt(const PixelBuffer& picture, int x, int y) {
  return picture.plane(0)[static_cast<std::size_t>(y * picture.stride(0) + x)];
}

TEST(DesktopViewerPeer, EveryCompressionReachesTheViewersDecoder) {
  const std::pair<VideoCompression, const char*> cases[] = {
      {VideoCompression::compatible, "H264"},
      {VideoCompression::hevc, "H265"},
      {VideoCompression::balanced, "VP9"},
      {VideoCompression::efficient, "AV1"},
  };
  EventLoop loop;
  LoopThread videoQueue("test-encode");
  LoopThread decoding("test-decode");
  const auto factory = WebRTCFactoryConfig::makeFactory(loop);
  const auto picture = blockPicture();
  for (const auto& [compression, codec] : cases) {
    SCOPED_TRACE(codec);
    RTCSession::Options hostOptions;
    hostOptions.preferredCodec = std::string(preferredCodec(compression));
    RTCSession::Dependencies hostParts;
    hostParts.factory = factory;
    hostParts.videoQueue = &videoQueue.loop();
    const auto host = RTCSession::create(loop, hostOptions, hostParts);
    host->setVideoQuality(Quality::balanced, VideoFrameRate::standard, compression, DesktopExperienceMode::automatic);
    RTCSession::Options viewerOptions;
    viewerOptions.isHost = false;
    RTCSession::Dependencies viewerParts;
    viewerParts.factory = factory;
    const auto viewer = RTCSession::create(loop, viewerOptions, viewerParts);

    // The signal channel, carried at once.
    host->onSignal = [&viewer = *viewer](const SignalMessage& message) {
      if (const auto* sdp = message.get<SignalMessage::Sdp>()) viewer.setRemoteDescription(sdp->type, sdp->value);
      if (const auto* ice = message.get<SignalMessage::Ice>()) viewer.addRemoteCandidate(ice->sdp, ice->mid, ice->index);
    };
    viewer->onSignal = [&host = *host](const SignalMessage& message) {
      if (const auto* sdp = message.get<SignalMessage::Sdp>()) host.setRemoteDescription(sdp->type, sdp->value);
      if (const auto* ice = message.get<SignalMessage::Ice>()) host.addRemoteCandidate(ice->sdp, ice->mid, ice->index);
    };

    std::mutex lock;
    std::vector<DesktopFrame> frames;
    const auto receiver = DesktopVideoReceiver::create({
        .decoding = decoding.loop(),
        .codecControl = viewer->codecControl(),
        .noteFrame = {},
        .requestKeyFrame = [&loop, weak = std::weak_ptr<RTCSession>(viewer)] {
          loop.post([weak] {
            if (const auto session = weak.lock()) session->requestVideoRefresh();
          });
        },
        .present =
            [&](DesktopFrame frame) {
              std::lock_guard guard(lock);
              frames.push_back(std::move(frame));
            },
    });
    std::string received;
    viewer->onVideo = [&](std::shared_ptr<webrtc::RemoteVideoTrack> track) {
      received = track->codecName();
      receiver->attach(*track);
    };
    host->makeOffer(false);

    // Captured pictures at 30 a second until the viewer has decoded some.
    const auto decoded = [&] {
      std::lock_guard guard(lock);
      return frames.size();
    };
    for (int i = 0; i < 900 && decoded() < 10; ++i) {
      const std::int64_t now =
          std::chrono::duration_cast<nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
      host->feedVideo(picture, now, DesktopCaptureMetadata(std::uint64_t(i + 1), now, 0.2, false));
      loop.runUntil([] { return false; }, Seconds(1.0 / 30));
    }
    receiver->close();
    EXPECT_EQ(received, codec);
    {
      std::lock_guard guard(lock);
      ASSERT_GE(frames.size(), 10u) << "failed " << receiver->counters().failed << ", dropped "
                                    << receiver->counters().dropped;
      const DesktopFrame& last = frames.back();
      ASSERT_EQ(last.width, kPictureWidth);
      ASSERT_EQ(last.height, kPictureHeight);
      EXPECT_NEAR(lumaAt(*last.buffer, 160, 180), 220, 24);
      EXPECT_NEAR(lumaAt(*last.buffer, 480, 180), 40, 24);
    }
    host->close();
    viewer->close();
    // The encoder lets go of its frames on its own queue.
    std::atomic<bool> drained = false;
    videoQueue.loop().post([&] { drained = true; });
    ASSERT_TRUE(loop.runUntil([&] { return drained.load(); }, Seconds(20)));
  }
}

}  // namespace
}  // namespace hx
