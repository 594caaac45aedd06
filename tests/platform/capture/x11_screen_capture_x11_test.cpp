#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/capture/x11_screen_capture.h"
#include "platform/runtime/loop_thread.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/xvfb_display.h"

namespace hx::capture {
namespace {

using test::XDrawingClient;
using test::XvfbDisplay;

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kWhite = 0xffffff;
constexpr std::uint32_t kBlack = 0x000000;
// Limits for waits on a real server; a healthy run takes a fraction.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// A sample as the test keeps it: the picture is copied so the stream gets
// its own back at once.
struct Kept {
  std::optional<int> status;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
  std::optional<PixelRect> contentRect;
  std::optional<std::vector<PixelRect>> dirtyRects;
  double presentationSeconds = 0;

  int lumaAt(int x, int y) const { return luma[static_cast<std::size_t>(y) * width + x]; }
  int crAt(int x, int y) const {
    return chroma[static_cast<std::size_t>(y / 2) * width + (x & ~1) + 1];
  }
};

Kept keep(const ScreenSample& sample) {
  Kept kept{sample.status,
            0,
            0,
            {},
            {},
            sample.contentRect,
            sample.dirtyRects,
            sample.presentationSeconds};
  if (sample.image) {
    kept.width = sample.image->width();
    kept.height = sample.image->height();
    kept.luma.assign(sample.image->plane(0).begin(), sample.image->plane(0).end());
    kept.chroma.assign(sample.image->plane(1).begin(), sample.image->plane(1).end());
  }
  return kept;
}

class Recorder : public StreamOutput {
 public:
  void onScreenSample(const ScreenSample& sample) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(keep(sample));
    changed_.notify_all();
  }
  void onAudioSample(const audio::AudioSampleBuffer&) override {
    ADD_FAILURE() << "X carries no audio";
  }
  void onStreamStopped(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    stopped_ = reason;
    changed_.notify_all();
  }

  // The first sample from `from` on that satisfies `match`; fails the test
  // when none comes in time.
  Kept waitFor(std::size_t from, const std::function<bool(const Kept&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<Kept> found;
    changed_.wait_for(lock, kWaitLimit, [&] {
      for (std::size_t i = from; i < samples_.size(); ++i) {
        if (match(samples_[i])) {
          found = samples_[i];
          return true;
        }
      }
      return false;
    });
    if (!found) ADD_FAILURE() << "no matching sample among " << samples_.size();
    return found.value_or(Kept{});
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::optional<std::string> waitForStop() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWaitLimit, [&] { return stopped_.has_value(); });
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Kept> samples_;
  std::optional<std::string> stopped_;
};

bool isStatus(const Kept& kept, FrameStatus status) {
  return kept.status == static_cast<int>(status);
}

void waitDone(CaptureStream& stream, bool start) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::exception_ptr> result;
  auto done = [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    result = error;
    cv.notify_all();
  };
  if (start) {
    stream.startCapture(done);
  } else {
    stream.stopCapture(done);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kWaitLimit, [&] { return result.has_value(); }));
  if (*result) std::rethrow_exception(*result);
}

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    server_.emplace(XvfbDisplay::Options{640, 480, 24});
    source_ = makeX11ScreenCaptureSource(server_->name());
    client_.emplace(server_->name());
    // A known background instead of the server's root pattern.
    client_->paintBackground(kBlack);
  }

  Display mainDisplay() {
    for (const auto& display : source_->displays()) {
      if (display.main) return display;
    }
    ADD_FAILURE() << "no main display";
    return {};
  }

  std::unique_ptr<CaptureStream> startStream(ContentFilter filter,
                                             StreamConfiguration configuration) {
    auto stream = source_->makeStream(filter, configuration, recorder_, queue_.loop());
    waitDone(*stream, true);
    return stream;
  }

  std::optional<XvfbDisplay> server_;
  std::unique_ptr<ScreenCaptureSource> source_;
  std::optional<XDrawingClient> client_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  LoopThread queue_{"capture-test"};
};

TEST_F(X11ScreenCaptureTest, ListsTheDisplayAndWindowsWithTheirOwners) {
  const auto window = client_->createWindow({100, 50, 200, 120}, kRed, 4242);
  const auto displays = source_->displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_TRUE(displays[0].main);
  EXPECT_EQ(displays[0].frame, (PixelRect{0, 0, 640, 480}));
  EXPECT_EQ(source_->displayBounds(displays[0].displayID), (PixelRect{0, 0, 640, 480}));
  EXPECT_FALSE(source_->displayBounds(displays[0].displayID + 1000).has_value());

  const auto found = source_->window(window);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ownerPID, 4242);
  EXPECT_EQ(found->frame, (PixelRect{100, 50, 200, 120}));
  EXPECT_TRUE(found->onScreen);
  EXPECT_FALSE(source_->window(window + 1000).has_value());
}

TEST_F(X11ScreenCaptureTest, FirstPictureIsWholeThenAStillScreenIsIdle) {
  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {640, 480, 30});
  const Kept first = recorder_->waitFor(0, [](const Kept&) { return true; });
  EXPECT_TRUE(isStatus(first, FrameStatus::complete));
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.contentRect, (PixelRect{0, 0, 640, 480}));
  ASSERT_TRUE(first.dirtyRects.has_value());
  EXPECT_EQ(*first.dirtyRects, (std::vector<PixelRect>{{0, 0, 640, 480}}));
  EXPECT_EQ(first.lumaAt(320, 240), 16);

  // Nothing draws: idle samples follow, with the last picture and nothing
  // changed.
  const Kept idle =
      recorder_->waitFor(1, [](const Kept& k) { return isStatus(k, FrameStatus::idle); });
  EXPECT_EQ(idle.width, 640);
  ASSERT_TRUE(idle.dirtyRects.has_value());
  EXPECT_TRUE(idle.dirtyRects->empty());
  EXPECT_GT(idle.presentationSeconds, first.presentationSeconds);
  waitDone(*stream, false);
}

TEST_F(X11ScreenCaptureTest, AChangeBringsAPictureWithItsRectangle) {
  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {640, 480, 30});
  recorder_->waitFor(0, [](const Kept& k) { return isStatus(k, FrameStatus::idle); });
  const std::size_t before = recorder_->count();
  client_->fill(client_->root(), {64, 48, 32, 24}, kWhite);
  const Kept changed =
      recorder_->waitFor(before, [](const Kept& k) { return isStatus(k, FrameStatus::complete); });
  ASSERT_TRUE(changed.dirtyRects.has_value());
  EXPECT_EQ(*changed.dirtyRects, (std::vector<PixelRect>{{64, 48, 32, 24}}));
  EXPECT_NEAR(changed.lumaAt(70, 50), 235, 1);
  EXPECT_EQ(changed.lumaAt(100, 50), 16);
  waitDone(*stream, false);
}

TEST_F(X11ScreenCaptureTest, ScalesTheDisplayToTheConfiguredSize) {
  client_->fill(client_->root(), {0, 0, 320, 480}, kWhite);
  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {320, 240, 30});
  const Kept first = recorder_->waitFor(0, [](const Kept&) { return true; });
  EXPECT_EQ(first.width, 320);
  EXPECT_EQ(first.height, 240);
  // The contents keep their own units; only the picture is scaled.
  EXPECT_EQ(first.contentRect, (PixelRect{0, 0, 640, 480}));
  EXPECT_NEAR(first.lumaAt(80, 120), 235, 1);
  EXPECT_EQ(first.lumaAt(240, 120), 16);
}

TEST_F(X11ScreenCaptureTest, AWindowStreamFollowsItsWindow) {
  const auto window = client_->createWindow({40, 40, 100, 80}, kRed, getpid());
  const Window target = source_->window(window).value();
  StreamConfiguration configuration{100, 80, 30};
  configuration.preserveAspectRatio = true;
  auto stream = startStream({std::nullopt, {}, target}, configuration);
  const Kept first = recorder_->waitFor(0, [](const Kept&) { return true; });
  EXPECT_EQ(first.contentRect, (PixelRect{0, 0, 100, 80}));
  EXPECT_GT(first.crAt(50, 40), 200);

  // Moved away, and something else drawn where it was: the picture is still
  // the red window, whole.
  const std::size_t before = recorder_->count();
  client_->move(window, 400, 300);
  client_->fill(client_->root(), {40, 40, 100, 80}, kWhite);
  const Kept moved = recorder_->waitFor(before, [](const Kept& k) {
    return isStatus(k, FrameStatus::complete) && k.dirtyRects && !k.dirtyRects->empty();
  });
  EXPECT_GT(moved.crAt(50, 40), 200);
  EXPECT_GT(moved.crAt(2, 2), 200);
  EXPECT_EQ(*moved.dirtyRects, (std::vector<PixelRect>{{0, 0, 100, 80}}));

  // Half off the screen: what lies outside is black.
  const std::size_t later = recorder_->count();
  client_->move(window, 590, 300);
  const Kept clipped = recorder_->waitFor(later, [](const Kept& k) {
    return isStatus(k, FrameStatus::complete) && k.crAt(10, 40) > 200;
  });
  EXPECT_EQ(clipped.lumaAt(90, 40), 16);

  client_->destroy(window);
  EXPECT_EQ(recorder_->waitForStop(), "The captured window was closed.");
}

TEST_F(X11ScreenCaptureTest, ExcludedWindowsAreBlackedOut) {
  client_->paintBackground(kWhite);
  const auto curtain = client_->createWindow({100, 100, 200, 100}, kRed);
  const Window excluded = source_->window(curtain).value();
  auto stream = startStream({mainDisplay(), {excluded}, std::nullopt}, {640, 480, 30});
  const Kept first = recorder_->waitFor(0, [](const Kept&) { return true; });
  EXPECT_EQ(first.lumaAt(200, 150), 16);
  EXPECT_EQ(first.crAt(200, 150), 128);
  EXPECT_NEAR(first.lumaAt(50, 50), 235, 1);
  // It is followed where it goes.
  const std::size_t before = recorder_->count();
  client_->move(curtain, 400, 300);
  const Kept moved = recorder_->waitFor(before, [](const Kept& k) {
    return isStatus(k, FrameStatus::complete) && k.lumaAt(200, 150) > 200;
  });
  EXPECT_EQ(moved.lumaAt(500, 350), 16);
}

// What a screenshot of the stream brings: nothing when the wait ran out.
std::optional<Kept> screenshotOf(CaptureStream& stream) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::optional<Kept>> shot;
  stream.captureScreenshot([&](std::optional<ScreenSample> sample) {
    std::lock_guard lock(mutex);
    shot = sample ? std::optional<Kept>(keep(*sample)) : std::nullopt;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!cv.wait_for(lock, kWaitLimit, [&] { return shot.has_value(); })) return std::nullopt;
  return *shot;
}

TEST_F(X11ScreenCaptureTest, ScreenshotTakesAPictureWithoutAChange) {
  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {640, 480, 30});
  recorder_->waitFor(0, [](const Kept& k) { return isStatus(k, FrameStatus::idle); });
  const std::optional<Kept> shot = screenshotOf(*stream);
  ASSERT_TRUE(shot.has_value());
  EXPECT_TRUE(isStatus(*shot, FrameStatus::complete));
  EXPECT_EQ(shot->width, 640);
  EXPECT_FALSE(shot->dirtyRects.has_value());
}

// After a change only what changed is grabbed again, the rest coming from
// the picture before: whatever the change, the picture is the one a grab of
// the whole screen (a screenshot) takes.
TEST_F(X11ScreenCaptureTest, APartlyChangedPictureEqualsAWholeGrab) {
  using Fills = std::vector<std::pair<XDrawingClient::Rect, std::uint32_t>>;
  // Stripes of colour, so that a row or chroma sample kept from the wrong
  // place shows.
  constexpr std::uint32_t kColours[] = {0x3060c0, 0xe0a020, 0x20a060, 0xc03090};
  Fills stripes;
  for (int i = 0; i < 16; ++i) stripes.push_back({{0, i * 30, 640, 30}, kColours[i % 4]});
  client_->fillAll(client_->root(), stripes);
  Fills scattered;
  for (int i = 0; i < 40; ++i) scattered.push_back({{13 + i * 7, 7 + i * 5, 5, 3}, kWhite});
  const struct {
    const char* name;
    Fills fills;
  } changes[] = {
      {"a small rectangle on odd edges", {{{61, 47, 33, 25}, kWhite}}},
      {"a band as wide as the screen", {{{0, 201, 640, 57}, kRed}}},
      {"rectangles far apart", {{{5, 5, 10, 10}, kWhite}, {{601, 461, 21, 13}, kRed}}},
      {"more pieces than are grabbed one by one", scattered},
      {"most of the screen", {{{0, 0, 640, 440}, kColours[2]}}},
  };

  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {640, 480, 30});
  recorder_->waitFor(0, [](const Kept& k) { return isStatus(k, FrameStatus::idle); });
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::size_t before = recorder_->count();
    client_->fillAll(client_->root(), change.fills);
    recorder_->waitFor(before, [](const Kept& k) { return isStatus(k, FrameStatus::complete); });
    // Once the change is taken the stream goes idle, showing its picture.
    const Kept settled = recorder_->waitFor(
        recorder_->count(), [](const Kept& k) { return isStatus(k, FrameStatus::idle); });
    const std::optional<Kept> whole = screenshotOf(*stream);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(settled.luma == whole->luma);
    EXPECT_TRUE(settled.chroma == whole->chroma);
  }
}

TEST_F(X11ScreenCaptureTest, StopEndsTheSamples) {
  auto stream = startStream({mainDisplay(), {}, std::nullopt}, {640, 480, 30});
  recorder_->waitFor(0, [](const Kept&) { return true; });
  waitDone(*stream, false);
  const std::size_t after = recorder_->count();
  // A drawing after the stop reaches nobody; a round trip through the
  // queue shows nothing was pending.
  client_->fill(client_->root(), {0, 0, 10, 10}, kWhite);
  waitDone(*stream, false);
  EXPECT_EQ(recorder_->count(), after);
}

TEST_F(X11ScreenCaptureTest, ABadTargetFailsTheStart) {
  Window gone{0x7fffff, std::nullopt, {0, 0, 10, 10}, true};
  auto windowStream =
      source_->makeStream({std::nullopt, {}, gone}, {10, 10, 30}, recorder_, queue_.loop());
  EXPECT_THROW(waitDone(*windowStream, true), CaptureError);

  Display unknown{12345, {0, 0, 640, 480}, false};
  auto displayStream =
      source_->makeStream({unknown, {}, std::nullopt}, {640, 480, 30}, recorder_, queue_.loop());
  EXPECT_THROW(waitDone(*displayStream, true), CaptureError);

  EXPECT_THROW(source_->makeStream({mainDisplay(), {}, std::nullopt}, {641, 480, 30}, recorder_,
                                   queue_.loop()),
               CaptureError);
  EXPECT_THROW(makeX11ScreenCaptureSource(":9999")->displays(), CaptureError);
  EXPECT_THROW(makeX11ScreenCaptureSource(":9999")->window(1), CaptureError);
}

}  // namespace
}  // namespace hx::capture
