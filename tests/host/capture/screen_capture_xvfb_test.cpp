#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "host/capture/screen_capture.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_thread.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using test::XDrawingClient;
using test::XvfbDisplay;

constexpr std::uint32_t kWindowRed = 0xff0000;
constexpr std::uint32_t kBackgroundGrey = 0x808080;
// A bound for waits on the real server; a healthy run takes a fraction.
constexpr Seconds kCaptureWaitLimit = Seconds(30);

struct CapturedFrame {
  int width = 0;
  int height = 0;
  std::int64_t timestampNs = 0;
  DesktopCaptureMetadata metadata{0, 0, std::nullopt, false};
  // Cr at the middle of the picture.
  int middleCr = 0;
};

// Screen capture over a private X server, as the host model drives it.
class ScreenCaptureOnXvfb : public ::testing::Test {
 protected:
  void startServer(int width, int height) {
    server.emplace(XvfbDisplay::Options{width, height, 24});
    client.emplace(server->name());
    client->paintBackground(kBackgroundGrey);
    source = capture::makeX11ScreenCaptureSource(server->name());
    screen = ScreenCapture::create(loop, videoQueue.loop(), source);
    screen->onVideo = [this](std::shared_ptr<const PixelBuffer> buffer, std::int64_t timestamp,
                             const DesktopCaptureMetadata& metadata) {
      const auto chroma = buffer->plane(1);
      const std::size_t middle =
          static_cast<std::size_t>(buffer->height() / 4) * buffer->stride(1) +
          (buffer->width() / 2 & ~1) + 1;
      std::lock_guard lock(mutex);
      frames.push_back({buffer->width(), buffer->height(), timestamp, metadata, chroma[middle]});
    };
  }

  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  }

  void TearDown() override {
    if (screen) blockOn(loop, screen->stop());
  }

  std::uint32_t mainDisplay() {
    for (const auto& display : source->displays()) {
      if (display.main) return display.displayID;
    }
    return 0;
  }

  void start(Quality quality, std::optional<SimulatorWindow> window = std::nullopt) {
    blockOn(loop, screen->start(mainDisplay(), quality, std::nullopt, false, {}, window));
  }

  std::size_t frameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }

  // Runs the model loop until a frame from `from` on matches.
  std::optional<CapturedFrame> waitForFrame(std::size_t from,
                                            const std::function<bool(const CapturedFrame&)>& match,
                                            Seconds limit = kCaptureWaitLimit) {
    std::optional<CapturedFrame> found;
    loop.runUntil(
        [&] {
          std::lock_guard lock(mutex);
          for (std::size_t i = from; i < frames.size(); ++i) {
            if (match(frames[i])) {
              found = frames[i];
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  EventLoop loop;
  LoopThread videoQueue{"hx-video"};
  std::optional<XvfbDisplay> server;
  std::optional<XDrawingClient> client;
  std::shared_ptr<capture::ScreenCaptureSource> source;
  std::shared_ptr<ScreenCapture> screen;
  std::mutex mutex;
  std::vector<CapturedFrame> frames;
};

TEST_F(ScreenCaptureOnXvfb, ALargeDisplayAtBalancedQualityComesOutAt1920By1246) {
  startServer(3024, 1964);
  start(Quality::balanced);
  const auto first = waitForFrame(0, [](const CapturedFrame&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1920);
  EXPECT_EQ(first->height, 1246);
  EXPECT_EQ(screen->diagnostics().at("captureWidth"), "1920");
}

TEST_F(ScreenCaptureOnXvfb, AnOddSizedDisplayComesOutInEvenPixels) {
  startServer(1511, 851);
  start(Quality::balanced);
  const auto first = waitForFrame(0, [](const CapturedFrame&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1510);
  EXPECT_EQ(first->height, 850);
}

TEST_F(ScreenCaptureOnXvfb, AStillScreenGoesIdle) {
  startServer(640, 480);
  bool firstFrame = false;
  screen->onFirstFrame = [&] { firstFrame = true; };
  start(Quality::balanced);
  ASSERT_TRUE(waitForFrame(0, [](const CapturedFrame&) { return true; }));
  loop.runUntil([&] { return firstFrame && screen->progress().idle; }, kCaptureWaitLimit);
  EXPECT_TRUE(firstFrame);
  EXPECT_TRUE(screen->progress().idle);
  // Idle frames keep the content's generation and say nothing changed.
  const auto idle =
      waitForFrame(1, [](const CapturedFrame& f) { return f.metadata.changedFraction == 0.0; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->metadata.generation, 1u);
  EXPECT_EQ(screen->diagnostics().at("captureStatus"), "1");
}

TEST_F(ScreenCaptureOnXvfb, AMovingRectangleReportsTheShareItChanged) {
  startServer(640, 480);
  start(Quality::balanced);
  ASSERT_TRUE(waitForFrame(0, [](const CapturedFrame&) { return true; }));
  // A 64 x 48 rectangle steps right: each step changes its old and new
  // places, 2 x 3072 of 307200 pixels, unless two steps fall into one frame.
  std::uint64_t lastGeneration = 0;
  int changedFrames = 0;
  for (int step = 0; step < 6; ++step) {
    const std::size_t before = frameCount();
    client->fill(client->root(), {step * 80, 200, 64, 48}, kWindowRed);
    if (step > 0) client->fill(client->root(), {(step - 1) * 80, 200, 64, 48}, kBackgroundGrey);
    const auto changed = waitForFrame(
        before, [](const CapturedFrame& f) { return f.metadata.changedFraction.value_or(0) > 0; });
    ASSERT_TRUE(changed) << "step " << step;
    const double fraction = *changed->metadata.changedFraction;
    EXPECT_GE(fraction, 3072.0 / 307200 - 1e-9) << "step " << step;
    EXPECT_LE(fraction, 4 * 3072.0 / 307200 + 1e-9) << "step " << step;
    EXPECT_GT(changed->metadata.generation, lastGeneration);
    EXPECT_EQ(changed->metadata.contentTimeNS, changed->timestampNs);
    lastGeneration = changed->metadata.generation;
    ++changedFrames;
  }
  EXPECT_EQ(changedFrames, 6);
}

TEST_F(ScreenCaptureOnXvfb, AWindowCaptureFollowsTheWindow) {
  startServer(640, 480);
  const auto window = client->createWindow({20, 20, 200, 150}, kWindowRed, getpid());
  start(Quality::sharp, SimulatorWindow{window, getpid(), {20, 20, 200, 150}});
  const auto first = waitForFrame(0, [](const CapturedFrame&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 200);
  EXPECT_EQ(first->height, 150);
  EXPECT_GT(first->middleCr, 200);
  EXPECT_EQ(screen->diagnostics().at("captureSource"), "simulatorWindow");

  const std::size_t before = frameCount();
  client->move(window, 400, 300);
  // The server repaints the moved window's background on its own time: a
  // picture taken before that is black, and the next one is red again.
  const auto moved = waitForFrame(before, [](const CapturedFrame& f) {
    return f.metadata.changedFraction == 1.0 && f.middleCr > 200;
  });
  ASSERT_TRUE(moved) << "no picture of the window at its new place";

  std::optional<std::string> failure;
  screen->onFailure = [&](const std::string& reason) { failure = reason; };
  client->destroy(window);
  loop.runUntil([&] { return failure.has_value(); }, kCaptureWaitLimit);
  EXPECT_EQ(failure, "The captured window was closed.");
}

TEST_F(ScreenCaptureOnXvfb, RefreshOfAStillScreenDeliversAScreenshot) {
  startServer(640, 480);
  start(Quality::balanced);
  loop.runUntil([&] { return screen->progress().idle; }, kCaptureWaitLimit);
  // An idle frame that happens to pass within the 60 ms makes a refresh
  // unnecessary; ask again until the screenshot shows.
  std::optional<CapturedFrame> refreshed;
  for (int attempt = 0; attempt < 10 && !refreshed; ++attempt) {
    const std::size_t before = frameCount();
    screen->refresh();
    refreshed = waitForFrame(
        before, [](const CapturedFrame& f) { return !f.metadata.changedFraction; }, Seconds(1));
  }
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->metadata.contentTimeNS, refreshed->timestampNs);
}

}  // namespace
}  // namespace hx
