// A still screen in a whole-host session: HalvixHost on its private Xvfb
// (host_user_session.h), the device an engine of this process decoding the
// host's video with the desktop's own decoders. While nothing changes the
// device still gets a picture every 0.5 s, each one the screen as it is; a
// key frame asked for meanwhile comes, and a change after the still period
// shows as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/nv12_conversion.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/h264_stream.h"
#include "tests/support/host/decoded_pictures.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/host/host_video_viewer.h"
#include "tests/support/x_drawing_client.h"

namespace hx {
namespace {

using Rect = test::XDrawingClient::Rect;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::uint32_t kBackground = 0x2a3a4a;
// Flat blocks come through either codec far above this; a picture decoded
// against the wrong reference or a grey stand-in falls far below.
constexpr double kShownPsnr = 32;
constexpr double kIdleSpacingSeconds = 0.5;
// The still period: long enough for the encoders to settle on a still
// picture many times over.
constexpr double kStillSeconds = 8;
// The longest a device may go without a picture at a still screen; the
// picture every 0.5 s may come late on a loaded machine.
constexpr double kLongestGapSeconds = 2;

// The screen as capture sees it: the fills over the background, converted
// as capture converts.
std::shared_ptr<capture::CapturedImage> screenOf(
    const std::vector<std::pair<Rect, std::uint32_t>>& fills) {
  std::vector<std::uint8_t> bgrx(std::size_t(kWidth) * kHeight * 4);
  const auto paint = [&](const Rect& r, std::uint32_t colour) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        std::uint8_t* p = &bgrx[(std::size_t(y) * kWidth + x) * 4];
        p[0] = colour & 0xff;
        p[1] = (colour >> 8) & 0xff;
        p[2] = (colour >> 16) & 0xff;
        p[3] = 0;
      }
    }
  };
  paint({0, 0, kWidth, kHeight}, kBackground);
  for (const auto& [rect, colour] : fills) paint(rect, colour);
  auto image = std::make_shared<capture::CapturedImage>(kWidth, kHeight);
  std::vector<std::uint8_t> scratch;
  capture::convertToNv12(bgrx.data(), kWidth * 4, kWidth, kHeight, *image, {0, 0, kWidth, kHeight},
                         scratch);
  return image;
}

using test::DecodedPictures;

double now() { return uptimeSeconds(MonotonicClock::now()); }

struct Codec {
  VideoCompression compression;
  const char* name;
};

class HalvixHostStillScreen : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
      GTEST_SKIP() << missing;
    factory_ = webrtc::makeGstPeerConnectionFactory(loop_);
    world_ = std::make_unique<test::HostUserSession>();
    drawing_ = std::make_unique<test::XDrawingClient>(world_->xvfb().name());
    drawing_->paintBackground(kBackground);
    world_->startHost();
    viewer_ = std::make_unique<test::HostVideoViewer>(*world_, loop_, *factory_);
  }

  void draw(Rect rect, std::uint32_t colour) {
    fills_.push_back({rect, colour});
    drawing_->fill(drawing_->root(), rect, colour);
    drawing_->sync();
  }

  // Runs the session for `seconds`.
  void hold(double seconds) {
    viewer_->run([] { return false; }, seconds);
  }

  // Runs the session until a picture decoded after `from` satisfies `done`.
  bool waitForPicture(double from,
                      const std::function<bool(const DecodedPictures::Picture&)>& done) {
    return viewer_->run(
        [&] {
          const auto pictures = pictures_->since(from);
          return std::any_of(pictures.begin(), pictures.end(), done);
        },
        test::kHostAnswerLimitMs / 1000.0);
  }

  // The device and the engine run on this loop; the engine goes first.
  EventLoop loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::unique_ptr<test::HostUserSession> world_;
  std::unique_ptr<test::XDrawingClient> drawing_;
  std::unique_ptr<DecodedPictures> pictures_;
  std::unique_ptr<test::HostVideoViewer> viewer_;
  std::vector<std::pair<Rect, std::uint32_t>> fills_;
};

TEST_P(HalvixHostStillScreen, TheDeviceKeepsGettingTheScreenAndWhatChangesAfter) {
  draw({120, 90, 480, 300}, 0xe02020);
  draw({1300, 600, 400, 260}, 0x20c040);
  pictures_ = std::make_unique<DecodedPictures>(loop_, GetParam().name);
  DecodedPictures& pictures = *pictures_;
  ASSERT_TRUE(viewer_->open(GetParam().compression, [&pictures](
                                                        const webrtc::ReceivedVideoFrame& frame) {
    pictures.take(frame);
  })) << world_->hostLog();
  auto screen = screenOf(fills_);
  const auto showsScreen = [&](const DecodedPictures::Picture& picture) {
    return test::psnr(picture.planes, *screen) >= kShownPsnr;
  };
  ASSERT_TRUE(waitForPicture(0, showsScreen));

  // Still: a picture every 0.5 s, each one the screen.
  const double stillFrom = now();
  hold(kStillSeconds);
  const auto still = pictures_->since(stillFrom);
  EXPECT_GE(still.size(), std::size_t(kStillSeconds / kIdleSpacingSeconds / 2));
  EXPECT_LE(still.size(), std::size_t(kStillSeconds / kIdleSpacingSeconds) + 2);
  double previous = stillFrom;
  for (const auto& picture : still) {
    EXPECT_LE(picture.at - previous, kLongestGapSeconds);
    EXPECT_GE(test::psnr(picture.planes, *screen), kShownPsnr);
    previous = picture.at;
  }
  EXPECT_LE(stillFrom + kStillSeconds - previous, kLongestGapSeconds);

  // A key frame asked for while still comes, showing the screen.
  const double askedAt = now();
  viewer_->send(SessionMessage::RequestVideoRefresh{});
  EXPECT_TRUE(waitForPicture(
      askedAt, [&](const auto& picture) { return picture.key && showsScreen(picture); }));
  hold(2);
  for (const auto& picture : pictures_->since(askedAt))
    EXPECT_GE(test::psnr(picture.planes, *screen), kShownPsnr);

  // A change after the still period shows.
  const double changedAt = now();
  draw({700, 420, 320, 200}, 0x2040e0);
  screen = screenOf(fills_);
  EXPECT_TRUE(waitForPicture(changedAt, showsScreen));
}

INSTANTIATE_TEST_SUITE_P(Codecs, HalvixHostStillScreen,
                         ::testing::Values(Codec{VideoCompression::automatic, "H265"},
                                           Codec{VideoCompression::compatible, "H264"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hx
