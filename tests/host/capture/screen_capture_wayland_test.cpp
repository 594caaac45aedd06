#include <gtest/gtest.h>

#include <mutex>

#include "host/capture/screen_capture.h"
#include "platform/remotedesktop/mutter_screen_capture.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_thread.h"
#include "tests/support/wayland/mutter_session.h"
#include "tests/support/wayland/wayland_test_client.h"

namespace hx {
namespace {

using test::MutterSession;
using test::WaylandTestClient;

constexpr Seconds kWaitLimit = Seconds(30);
// The still period: many idle pictures long.
constexpr Seconds kStillPeriod = Seconds(3);
constexpr Seconds kSettling = Seconds(1);

// Screen capture of a headless GNOME Wayland desktop, as the host model
// drives it: at a still screen the compositor sends nothing, and every
// picture after the last change carries that change's content generation,
// which keeps the encoder from being called for it.
TEST(ScreenCaptureOnMutter, AStillScreenKeepsTheLastChangesGenerationAndSaysNothingChanged) {
  if (!MutterSession::available()) GTEST_SKIP() << MutterSession::unavailableReason;
  MutterSession session;
  session.setAsDefault();
  WaylandTestClient client(session);

  EventLoop loop;
  LoopThread videoQueue{"hx-video"};
  std::shared_ptr<capture::ScreenCaptureSource> source = capture::makeMutterScreenCaptureSource();
  auto screen = ScreenCapture::create(loop, videoQueue.loop(), source);
  std::mutex mutex;
  std::vector<DesktopCaptureMetadata> frames;
  screen->onVideo = [&](std::shared_ptr<const PixelBuffer>, std::int64_t, const DesktopCaptureMetadata& metadata) {
    std::lock_guard lock(mutex);
    frames.push_back(metadata);
  };
  const auto displays = source->displays();
  ASSERT_EQ(displays.size(), 1u);
  blockOn(loop, screen->start(displays[0].displayID, Quality::balanced, std::nullopt, false, {}, std::nullopt));
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return frames.size();
  };
  ASSERT_TRUE(loop.runUntil([&] { return count() > 0 && screen->progress().idle; }, kWaitLimit));
  // A new stream's first few frames come apart, whatever the screen does.
  loop.runUntil([] { return false; }, kSettling);

  std::size_t stillFrom = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    stillFrom = frames.size();
    generation = frames.back().generation;
  }
  loop.runUntil([] { return false; }, kStillPeriod);
  std::lock_guard lock(mutex);
  // A picture every 0.5 s at most, each the same content.
  EXPECT_GE(frames.size() - stillFrom, 3u);
  EXPECT_LE(frames.size() - stillFrom, 8u);
  for (std::size_t i = stillFrom; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].generation, generation) << i;
    EXPECT_EQ(frames[i].changedFraction, 0.0) << i;
  }
  blockOn(loop, screen->stop());
}

}  // namespace
}  // namespace hx
