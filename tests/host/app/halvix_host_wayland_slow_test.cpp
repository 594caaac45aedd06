// HalvixHost on a GNOME Wayland desktop, as a person's session starts it
// (host_user_session.h on a headless mutter session): the device sees the
// Wayland window's pattern in the host's H.264 video, and its pointer and
// keys reach the window; through the compositor's own screen cast, and
// through the desktop portal's once the person approves it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/capture/nv12_conversion.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/host/decoded_pictures.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/host/host_video_viewer.h"
#include "tests/support/wayland/portal_dialog.h"
#include "tests/support/wayland/wayland_test_client.h"

namespace hx {
namespace {

using test::DecodedPictures;
using test::HostUserSession;
using test::WaylandTestClient;

constexpr int kDesktopWidth = 1920;
constexpr int kDesktopHeight = 1080;
// Flat quarters come through H.264 far above this; a black or grey picture
// falls far below.
constexpr double kPatternShownPsnr = 32;

// The test client's pattern as capture converts it.
std::shared_ptr<capture::CapturedImage> waylandPattern() {
  std::vector<std::uint8_t> bgrx(std::size_t(kDesktopWidth) * kDesktopHeight * 4);
  for (int y = 0; y < kDesktopHeight; ++y) {
    for (int x = 0; x < kDesktopWidth; ++x) {
      const bool right = x >= kDesktopWidth / 2;
      const bool bottom = y >= kDesktopHeight / 2;
      const std::uint32_t colour = bottom ? (right ? WaylandTestClient::bottomRight : WaylandTestClient::bottomLeft)
                                          : (right ? WaylandTestClient::topRight : WaylandTestClient::topLeft);
      std::uint8_t* p = &bgrx[(std::size_t(y) * kDesktopWidth + x) * 4];
      p[0] = colour & 0xff;
      p[1] = (colour >> 8) & 0xff;
      p[2] = (colour >> 16) & 0xff;
      p[3] = 0;
    }
  }
  auto image = std::make_shared<capture::CapturedImage>(kDesktopWidth, kDesktopHeight);
  std::vector<std::uint8_t> scratch;
  capture::convertToNv12(bgrx.data(), kDesktopWidth * 4, kDesktopWidth, kDesktopHeight, *image, {0, 0, kDesktopWidth, kDesktopHeight}, scratch);
  return image;
}

// The device opens a session, sees the pattern, and its pointer and keys
// reach the test client.
void viewAndControl(HostUserSession& world, EventLoop& loop, webrtc::PeerConnectionFactory& factory,
                    WaylandTestClient& client) {
  // The viewer's sink feeds the pictures until the viewer goes: they outlive it.
  DecodedPictures pictures(loop, "H264");
  test::HostVideoViewer viewer(world, loop, factory);
  ASSERT_TRUE(viewer.open(VideoCompression::compatible,
                          [&pictures](const webrtc::ReceivedVideoFrame& frame) { pictures.take(frame); }))
      << world.hostLog();
  const auto screen = waylandPattern();
  EXPECT_TRUE(viewer.run(
      [&] {
        for (const auto& picture : pictures.since(0)) {
          if (test::psnr(picture.planes, *screen) >= kPatternShownPsnr) return true;
        }
        return false;
      },
      test::kHostAnswerLimitMs / 1000.0))
      << world.hostLog();

  std::uint64_t sequence = 0;
  const auto send = [&](InputEvent event) {
    viewer.send(SessionMessage::Input{InputPacket{.sessionID = viewer.sessionID(),
                                                  .sequence = ++sequence,
                                                  .event = std::move(event),
                                                  .surfaceID = std::nullopt,
                                                  .pointerSequence = std::nullopt,
                                                  .hostTime = std::nullopt}});
  };
  send(InputEvent::Move{NormalizedPoint{0.25, 0.75}});
  send(InputEvent::Button{.index = 0, .down = true, .point = NormalizedPoint{0.25, 0.75}});
  send(InputEvent::Button{.index = 0, .down = false, .point = NormalizedPoint{0.25, 0.75}});
  for (const bool down : {true, false}) send(InputEvent::Key{.hid = 0x0B, .down = down, .modifiers = {}});  // h
  const auto seen = [&](const std::string& line) {
    bool found = false;
    viewer.run(
        [&] {
          found = client.waitFor(line, 0).has_value();
          return found;
        },
        test::kHostAnswerLimitMs / 1000.0);
    return found;
  };
  // The injector spreads 0...1 over the first to the last pixel.
  EXPECT_TRUE(seen("motion 480 809"));
  EXPECT_TRUE(seen("button 272 1"));
  EXPECT_TRUE(seen("button 272 0"));
  // evdev's KEY_H.
  EXPECT_TRUE(seen("key 35 1"));
  EXPECT_TRUE(seen("key 35 0"));
}

TEST(HalvixHostOnWayland, TheDeviceSeesTheWaylandWindowAndItsPointerAndKeysReachIt) {
  const auto desktop = HostUserSession::Desktop::gnomeWayland;
  if (const std::string missing = HostUserSession::missing(desktop); !missing.empty()) GTEST_SKIP() << missing;
  EventLoop loop;
  auto factory = webrtc::makeGstPeerConnectionFactory(loop);
  HostUserSession world({}, desktop);
  WaylandTestClient client(world.wayland());
  world.startHost();
  viewAndControl(world, loop, *factory, client);
}

// Asked to share through the desktop portal, the host's first session waits
// for the person's approval in the desktop's dialog; input still goes
// through GNOME's own interface.
TEST(HalvixHostOnWayland, ThroughThePortalTheDeviceSeesTheScreenOnceTheDialogIsApproved) {
  const auto desktop = HostUserSession::Desktop::gnomeWayland;
  if (const std::string missing = HostUserSession::missing(desktop); !missing.empty()) GTEST_SKIP() << missing;
  if (!test::PortalDialog::available()) GTEST_SKIP() << test::PortalDialog::unavailableReason;
  EventLoop loop;
  auto factory = webrtc::makeGstPeerConnectionFactory(loop);
  HostUserSession world({}, desktop);
  WaylandTestClient client(world.wayland());
  world.additions["HALVIX_SCREEN_SHARING"] = "portal";
  world.startHost();
  test::PortalDialog dialog(world.wayland());
  std::atomic<bool> approved = false;
  std::thread person([&] { approved = dialog.approve(test::kHostAnswerLimitMs); });
  viewAndControl(world, loop, *factory, client);
  person.join();
  EXPECT_TRUE(approved);
}

}  // namespace
}  // namespace hx
