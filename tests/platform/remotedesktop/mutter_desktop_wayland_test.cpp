#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/remotedesktop/mutter_display_server.h"
#include "platform/remotedesktop/mutter_event_sink.h"
#include "platform/remotedesktop/mutter_pasteboard.h"
#include "platform/remotedesktop/mutter_screen_capture.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/task.h"
#include "tests/support/wayland/shared_mutter_session_test.h"

namespace hx {
namespace {

using capture::FrameStatus;

constexpr auto kWaitLimit = std::chrono::seconds(20);

// A sample's luma and Cr at the four quarters' centres, and its status.
struct Seen {
  std::optional<int> status;
  const capture::CapturedImage* image = nullptr;
  std::array<int, 4> luma{};
  std::array<int, 4> cr{};
};

class Recorder : public capture::StreamOutput {
 public:
  void onScreenSample(const capture::ScreenSample& sample) override {
    Seen seen{sample.status, sample.image.get()};
    if (sample.image) {
      const int w = sample.image->width();
      const int h = sample.image->height();
      const int xs[] = {w / 4, 3 * w / 4, w / 4, 3 * w / 4};
      const int ys[] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
      for (int i = 0; i < 4; ++i) {
        seen.luma[i] = sample.image->plane(0)[std::size_t(ys[i]) * w + xs[i]];
        seen.cr[i] = sample.image->plane(1)[std::size_t(ys[i] / 2) * w + (xs[i] & ~1) + 1];
      }
    }
    std::lock_guard lock(mutex_);
    samples_.push_back(seen);
    changed_.notify_all();
  }
  void onAudioSample(const audio::AudioSampleBuffer&) override { ADD_FAILURE() << "the screen cast carries no audio"; }
  void onStreamStopped(const std::string& reason) override { ADD_FAILURE() << "stream stopped: " << reason; }

  // Waits until `done` holds for the samples so far; false when it never did.
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return done(samples_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> samples_;
};

void await(const std::function<void(capture::CaptureDone)>& call) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::exception_ptr> result;
  call([&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    result = error;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kWaitLimit, [&] { return result.has_value(); }));
  if (*result) std::rethrow_exception(*result);
}

// The test pattern's quarters in BT.601 video range: red, green, blue, white.
bool showsPattern(const Seen& seen) {
  constexpr int luma[] = {81, 145, 41, 235};
  constexpr int cr[] = {240, 34, 110, 128};
  for (int i = 0; i < 4; ++i) {
    if (std::abs(seen.luma[i] - luma[i]) > 12 || std::abs(seen.cr[i] - cr[i]) > 12) return false;
  }
  return true;
}

class MutterDesktopTest : public test::SharedMutterSessionTest {};

TEST_F(MutterDesktopTest, CaptureShowsTheClientsColoursAndAStillScreenOnlyIdles) {
  auto source = capture::makeMutterScreenCaptureSource();
  const auto displays = source->displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_TRUE(displays[0].main);
  EXPECT_EQ(displays[0].frame, (capture::PixelRect{0, 0, kWidth, kHeight}));
  EXPECT_EQ(source->displayBounds(displays[0].displayID), displays[0].frame);

  LoopThread queue("capture");
  auto recorder = std::make_shared<Recorder>();
  capture::ContentFilter filter;
  filter.display = displays[0];
  auto stream = source->makeStream(filter, {.width = 640, .height = 360, .fps = 30}, recorder, queue.loop());
  await([&](capture::CaptureDone done) { stream->startCapture(std::move(done)); });

  EXPECT_TRUE(recorder->waitUntil([](const std::vector<Seen>& samples) {
    return std::any_of(samples.begin(), samples.end(), [](const Seen& s) {
      return s.status == int(FrameStatus::complete) && showsPattern(s);
    });
  }));
  // Nothing changes on screen: the compositor sends no frame, and the stream
  // repeats its last picture as idle samples.
  EXPECT_TRUE(recorder->waitUntil([](const std::vector<Seen>& samples) {
    int idleInARow = 0;
    for (const auto& s : samples) {
      idleInARow = s.status == int(FrameStatus::idle) && showsPattern(s) ? idleInARow + 1 : 0;
    }
    return idleInARow >= 10;
  }));
  await([&](capture::CaptureDone done) { stream->stopCapture(std::move(done)); });
}

TEST_F(MutterDesktopTest, PointerButtonsScrollAndKeysReachTheWaylandClient) {
  auto sink = input::MutterEventSink::open();
  sink->post(input::PointerMoved{.at = {100, 120}});
  sink->post(input::ButtonChanged{.button = input::MouseButton::left, .down = true, .at = {100, 120}});
  sink->post(input::ButtonChanged{.button = input::MouseButton::left, .down = false, .at = {100, 120}});
  sink->post(input::ButtonChanged{.button = input::MouseButton::right, .down = true, .at = {100, 120}});
  sink->post(input::ButtonChanged{.button = input::MouseButton::right, .down = false, .at = {100, 120}});
  sink->post(input::WheelScrolled{.pixelsY = -30, .scrollPhase = 2});
  sink->post(input::KeyChanged{.keysym = 'a', .down = true});
  sink->post(input::KeyChanged{.keysym = 'a', .down = false});
  sink->post(input::TextTyped{.text = u"z"});
  sink->sync();
  EXPECT_TRUE(client_->waitFor("motion 100 120") || client_->waitFor("pointer-enter 100 120"));
  EXPECT_TRUE(client_->waitFor("button 272 1"));
  EXPECT_TRUE(client_->waitFor("button 272 0"));
  EXPECT_TRUE(client_->waitFor("button 273 1"));
  EXPECT_TRUE(client_->waitFor("button 273 0"));
  // Down by 30 pixels.
  EXPECT_TRUE(client_->waitFor("axis 0 30"));
  // evdev's KEY_A is 30, KEY_Z 44.
  EXPECT_TRUE(client_->waitFor("key 30 1"));
  EXPECT_TRUE(client_->waitFor("key 30 0"));
  EXPECT_TRUE(client_->waitFor("key 44 1"));
  EXPECT_TRUE(client_->waitFor("key 44 0"));
  EXPECT_EQ(sink->pointerLocation(), (input::DesktopPoint{100, 120}));
}

TEST_F(MutterDesktopTest, TheClipboardGoesBothWays) {
  MutterPasteboard board;
  EventLoop loop;
  // A client hears of new clipboard owners while it has the keyboard, which
  // the seat has while a remote-desktop session drives it.
  auto sink = input::MutterEventSink::open();
  sink->post(input::ButtonChanged{.button = input::MouseButton::left, .down = true, .at = {200, 200}});
  sink->post(input::ButtonChanged{.button = input::MouseButton::left, .down = false, .at = {200, 200}});
  sink->sync();
  ASSERT_TRUE(client_->waitFor("button 272 0"));
  const std::int64_t before = board.changeCount();
  ASSERT_TRUE(board.writeText("from the computer\nline two"));
  EXPECT_GT(board.changeCount(), before);
  EXPECT_TRUE(client_->waitFor("selection from the computer\\nline two"));
  EXPECT_EQ(blockOn(loop, board.readText()), "from the computer\nline two");

  const std::int64_t owned = board.changeCount();
  ASSERT_TRUE(client_->copy("from the Wayland client"));
  EXPECT_TRUE(loop.runUntil([&] { return board.changeCount() > owned; }, Seconds(20)));
  EXPECT_EQ(blockOn(loop, board.readText()), "from the Wayland client");
  EXPECT_EQ(blockOn(loop, board.readFileURLs()), std::vector<std::filesystem::path>{});

  const std::vector<std::filesystem::path> files = {"/tmp/a b.txt", "/tmp/c.png"};
  ASSERT_TRUE(board.writeFileURLs(files));
  EXPECT_EQ(blockOn(loop, board.readFileURLs()), files);
}

TEST_F(MutterDesktopTest, AVirtualDisplayOfTheAskedSizeAppearsIsCapturedAndGoes) {
  constexpr const char* name = "Halvix Remote Desktop";
  auto server = display::makeMutterDisplayServer();
  ASSERT_TRUE(server->supportsMonitors());
  EXPECT_FALSE(server->canSwitchOutputs());
  server->setMonitor({name, {0, 0, 1024, 768}});
  const auto shown = server->display(server->monitorId(name));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, name);
  EXPECT_EQ(shown->bounds.width, 1024u);
  EXPECT_EQ(shown->bounds.height, 768u);
  EXPECT_EQ(server->displays().size(), 2u);

  // Capture and input name it by the same id.
  auto source = capture::makeMutterScreenCaptureSource();
  const auto bounds = source->displayBounds(shown->id);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->width, 1024);
  LoopThread queue("capture");
  auto recorder = std::make_shared<Recorder>();
  capture::ContentFilter filter;
  filter.display = capture::Display{shown->id, *bounds, false};
  auto stream = source->makeStream(filter, {.width = 512, .height = 384, .fps = 30}, recorder, queue.loop());
  await([&](capture::CaptureDone done) { stream->startCapture(std::move(done)); });
  EXPECT_TRUE(recorder->waitUntil([](const std::vector<Seen>& samples) {
    return std::any_of(samples.begin(), samples.end(),
                       [](const Seen& s) { return s.status == int(FrameStatus::complete); });
  }));
  await([&](capture::CaptureDone done) { stream->stopCapture(std::move(done)); });

  server->deleteMonitor(name);
  EXPECT_FALSE(server->display(server->monitorId(name)));
  EXPECT_EQ(server->displays().size(), 1u);
}

}  // namespace
}  // namespace hx
