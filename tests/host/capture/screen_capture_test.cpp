#include "host/capture/screen_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_screen_capture.h"

namespace hx {
namespace {

using capture::FrameStatus;
using capture::PixelRect;
using capture::ScreenSample;
using test::FakeCaptureStream;
using test::fakePicture;
using test::FakeScreenCaptureSource;

constexpr std::uint32_t kCapturedDisplay = 7;
constexpr std::uint32_t kCurtain = 0x400001;
constexpr std::uint32_t kDeviceWindow = 0x600002;
constexpr std::int32_t kDevicePID = 4321;
constexpr std::uint32_t kOwnerless = 0x600003;

struct DeliveredFrame {
  std::int64_t timestampNs;
  DesktopCaptureMetadata metadata;
};

ScreenSample screenSample(std::optional<FrameStatus> status, double presentation,
                          std::optional<PixelRect> contentRect = PixelRect{0, 0, 100, 100},
                          std::optional<std::vector<PixelRect>> dirty = std::vector<PixelRect>{
                              {0, 0, 100, 100}}) {
  ScreenSample sample;
  if (status) sample.status = static_cast<int>(*status);
  sample.image = fakePicture();
  sample.presentationSeconds = presentation;
  sample.contentRect = contentRect;
  sample.dirtyRects = std::move(dirty);
  return sample;
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  ScreenCaptureTest() {
    source->displayList = {{kCapturedDisplay, {0, 0, 3024, 1964}, true}};
    source->windowList = {
        {kCurtain, 99, {0, 0, 3024, 1964}, true},
        {kDeviceWindow, kDevicePID, {10, 10, 400, 800}, true},
        {kOwnerless, std::nullopt, {10, 10, 400, 800}, true},
    };
    capture->onVideo = [this](std::shared_ptr<const PixelBuffer> buffer, std::int64_t timestamp,
                              const DesktopCaptureMetadata& metadata) {
      ASSERT_TRUE(buffer);
      EXPECT_EQ(buffer->format(), PixelBuffer::Format::nv12);
      delivered.push_back({timestamp, metadata});
    };
    capture->onFirstFrame = [this] { ++firstFrames; };
    capture->onFailure = [this](const std::string& reason) { failures.push_back(reason); };
  }

  // Runs the start to its end and gives its failure, if any.
  std::exception_ptr start(std::uint32_t display = kCapturedDisplay,
                           Quality quality = Quality::balanced,
                           std::optional<VideoFrameRate> rate = std::nullopt,
                           std::vector<std::uint32_t> excluded = {},
                           std::optional<SimulatorWindow> window = std::nullopt) {
    std::exception_ptr failure;
    bool done = false;
    spawn(loop, "start", [&, excluded, window]() -> Task<void> {
      try {
        co_await capture->start(display, quality, rate, false, excluded, window);
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    loop.runUntilIdle();
    EXPECT_TRUE(done);
    return failure;
  }

  std::exception_ptr stop() {
    std::exception_ptr failure;
    spawn(loop, "stop", [&]() -> Task<void> {
      try {
        co_await capture->stop();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    loop.runUntilIdle();
    return failure;
  }

  FakeCaptureStream& stream() { return *source->streams.back(); }
  double now() { return uptimeSeconds(loop.now()); }

  ManualEventLoop loop;
  std::shared_ptr<FakeScreenCaptureSource> source = std::make_shared<FakeScreenCaptureSource>();
  std::shared_ptr<ScreenCapture> capture = ScreenCapture::create(loop, loop, source);
  std::vector<DeliveredFrame> delivered;
  int firstFrames = 0;
  std::vector<std::string> failures;
};

std::string failureText(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ScreenCaptureSize, KeepsTheLongerSideWithinTheQualityEdgeInEvenPixels) {
  struct Case {
    double width, height;
    Quality quality;
    ScreenCapture::Size expected;
  };
  const Case cases[] = {
      {3024, 1964, Quality::balanced, {1920, 1246}},  // 1246.98 truncated
      {3024, 1964, Quality::retina, {2560, 1662}},
      {3024, 1964, Quality::sharp, {3024, 1964}},  // below the edge: unscaled
      {1200, 800, Quality::balanced, {1200, 800}},
      {1511, 900, Quality::balanced, {1510, 900}},
      {1, 1, Quality::balanced, {2, 2}},
      {1964, 3024, Quality::smooth, {1246, 1920}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenCapture::outputSize(c.width, c.height, c.quality), c.expected)
        << c.width << "x" << c.height;
  }
}

TEST(ScreenCaptureSize, FrameRateComesFromTheRequestOrTheQuality) {
  EXPECT_EQ(ScreenCapture::framesPerSecond(Quality::smooth, std::nullopt), 60);
  EXPECT_EQ(ScreenCapture::framesPerSecond(Quality::retina, std::nullopt), 60);
  EXPECT_EQ(ScreenCapture::framesPerSecond(Quality::balanced, std::nullopt), 30);
  EXPECT_EQ(ScreenCapture::framesPerSecond(Quality::retina, VideoFrameRate::low), 15);
  EXPECT_EQ(ScreenCapture::framesPerSecond(Quality::balanced, VideoFrameRate::high), 60);
}

TEST_F(ScreenCaptureTest, ADisplayStartConfiguresItsStream) {
  ASSERT_FALSE(start(kCapturedDisplay, Quality::balanced, VideoFrameRate::low, {kCurtain}));
  const auto& s = stream();
  EXPECT_TRUE(s.started);
  ASSERT_TRUE(s.filter.display);
  EXPECT_EQ(s.filter.display->displayID, kCapturedDisplay);
  ASSERT_EQ(s.filter.excludedWindows.size(), 1u);
  EXPECT_EQ(s.filter.excludedWindows[0].windowID, kCurtain);
  EXPECT_EQ(s.configuration.width, 1920);
  EXPECT_EQ(s.configuration.height, 1246);
  EXPECT_EQ(s.configuration.fps, 15);
  EXPECT_EQ(s.configuration.queueDepth, 3);
  EXPECT_FALSE(s.configuration.showsCursor);
  EXPECT_FALSE(s.configuration.preserveAspectRatio);
  EXPECT_FALSE(s.configuration.capturesAudio);
  const auto diagnostics = capture->diagnostics();
  EXPECT_EQ(diagnostics.at("captureSource"), "display");
  EXPECT_EQ(diagnostics.at("captureWidth"), "1920");
  EXPECT_EQ(diagnostics.at("captureHeight"), "1246");
  EXPECT_EQ(diagnostics.at("captureFPS"), "15");
  EXPECT_EQ(diagnostics.at("captureStatus"), "waiting");
}

TEST_F(ScreenCaptureTest, AWindowStartCapturesThatWindowAlone) {
  ASSERT_FALSE(start(kCapturedDisplay, Quality::sharp, std::nullopt, {},
                     SimulatorWindow{kDeviceWindow, kDevicePID, {50, 60, 400, 800}}));
  const auto& s = stream();
  ASSERT_TRUE(s.filter.window);
  EXPECT_EQ(s.filter.window->ownerPID, kDevicePID);
  EXPECT_TRUE(s.configuration.preserveAspectRatio);
  EXPECT_EQ(s.configuration.width, 400);
  EXPECT_EQ(s.configuration.height, 800);
  EXPECT_EQ(capture->diagnostics().at("captureSource"), "simulatorWindow");
}

TEST_F(ScreenCaptureTest, ATinyDisplayTakesTheSizeTheDisplaySystemReports) {
  source->displayList = {{kCapturedDisplay, {0, 0, 1, 0}, true}};
  source->bounds[kCapturedDisplay] = {0, 0, 1280, 800};
  ASSERT_FALSE(start());
  EXPECT_EQ(stream().configuration.width, 1280);
  EXPECT_EQ(stream().configuration.height, 800);
}

TEST_F(ScreenCaptureTest, StartRefusesWhatItCannotCapture) {
  struct Case {
    const char* name;
    std::uint32_t display;
    std::vector<std::uint32_t> excluded;
    std::optional<SimulatorWindow> window;
    const char* text;
  };
  const SimulatorWindow device{kDeviceWindow, kDevicePID, {0, 0, 400, 800}};
  const Case cases[] = {
      {"unknown display", 99, {}, std::nullopt, "Display not ready."},
      {"curtain window gone",
       kCapturedDisplay,
       {kCurtain, 0x999},
       std::nullopt,
       "Screen protection not ready."},
      {"curtain window named twice",
       kCapturedDisplay,
       {kCurtain, kCurtain},
       std::nullopt,
       "Screen protection not ready."},
      {"exclusions with a window",
       kCapturedDisplay,
       {kCurtain},
       device,
       "Simulator window changed."},
      {"window of another process",
       kCapturedDisplay,
       {},
       SimulatorWindow{kDeviceWindow, 1, {0, 0, 400, 800}},
       "Simulator window changed."},
      {"window resized",
       kCapturedDisplay,
       {},
       SimulatorWindow{kDeviceWindow, kDevicePID, {0, 0, 400, 801}},
       "Simulator window changed."},
      {"window gone",
       kCapturedDisplay,
       {},
       SimulatorWindow{0x123, kDevicePID, {0, 0, 400, 800}},
       "Simulator window changed."},
      {"window without an owner",
       kCapturedDisplay,
       {},
       SimulatorWindow{kOwnerless, kDevicePID, {0, 0, 400, 800}},
       "Simulator window changed."},
  };
  for (const auto& c : cases) {
    const auto failure = start(c.display, Quality::balanced, std::nullopt, c.excluded, c.window);
    try {
      std::rethrow_exception(failure);
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(fault.kind(), ConnectionFault::Kind::unavailable) << c.name;
      EXPECT_EQ(std::string(fault.what()), c.text) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": not a ConnectionFault";
    }
  }
  EXPECT_TRUE(source->streams.empty());

  source->windowList.push_back({0x777, kDevicePID, {0, 0, 1, 1}, true});
  EXPECT_EQ(failureText(start(kCapturedDisplay, Quality::balanced, std::nullopt, {},
                              SimulatorWindow{0x777, kDevicePID, {0, 0, 1, 1}})),
            "Can't read Simulator size.");
}

TEST_F(ScreenCaptureTest, SourceFailuresReachTheCallerUnchanged) {
  source->contentError = "no screen";
  EXPECT_EQ(failureText(start()), "no screen");
  source->contentError.reset();
  source->makeStreamError = "no stream";
  EXPECT_EQ(failureText(start()), "no stream");
  EXPECT_EQ(capture->progress().submittedFrames, 0);
}

TEST_F(ScreenCaptureTest, AFailedStreamStartLeavesTheCaptureInactive) {
  source->prepareStream = [](FakeCaptureStream& s) {
    s.startError = std::make_exception_ptr(capture::CaptureError("refused"));
  };
  EXPECT_EQ(failureText(start()), "refused");
  stream().deliver(screenSample(FrameStatus::complete, 1));
  EXPECT_TRUE(delivered.empty());
  EXPECT_FALSE(stop());
  EXPECT_EQ(stream().stopCalls, 0);
}

TEST_F(ScreenCaptureTest, FramesCarryTheirContentGenerations) {
  ASSERT_FALSE(start());
  loop.advance(Seconds(10));

  // The very first frame begins content even when nothing is said to have
  // changed.
  stream().deliver(screenSample(FrameStatus::complete, 10.0, PixelRect{0, 0, 100, 100},
                                std::vector<PixelRect>{}));
  // A quarter changed.
  stream().deliver(screenSample(FrameStatus::complete, 10.1, PixelRect{0, 0, 100, 100},
                                std::vector<PixelRect>{{0, 0, 50, 50}}));
  // Nothing changed: same generation and content time.
  stream().deliver(screenSample(FrameStatus::complete, 10.2, PixelRect{0, 0, 100, 100},
                                std::vector<PixelRect>{}));
  // Without a content rectangle the change is unknown: a new generation.
  stream().deliver(screenSample(FrameStatus::complete, 10.3, std::nullopt, std::nullopt));
  // Started and a missing status pass like complete frames.
  stream().deliver(screenSample(FrameStatus::started, 10.4));
  stream().deliver(screenSample(std::nullopt, 10.5));

  ASSERT_EQ(delivered.size(), 6u);
  const struct {
    std::uint64_t generation;
    std::int64_t contentTimeNS;
    std::optional<double> fraction;
  } expected[] = {
      {1, 10'000'000'000, 0.0},          {2, 10'100'000'000, 0.25}, {2, 10'100'000'000, 0.0},
      {3, 10'300'000'000, std::nullopt}, {4, 10'400'000'000, 1.0},  {5, 10'500'000'000, 1.0},
  };
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].metadata.generation, expected[i].generation) << i;
    EXPECT_EQ(delivered[i].metadata.contentTimeNS, expected[i].contentTimeNS) << i;
    EXPECT_EQ(delivered[i].metadata.changedFraction, expected[i].fraction) << i;
    EXPECT_FALSE(delivered[i].metadata.refinement);
  }
  EXPECT_EQ(delivered[1].timestampNs, 10'100'000'000);
  const auto diagnostics = capture->diagnostics();
  EXPECT_EQ(diagnostics.at("captureFrames"), "6");
  EXPECT_EQ(diagnostics.at("captureCompleteFrames"), "4");
  EXPECT_EQ(diagnostics.at("captureStatus"), "missing");
}

TEST_F(ScreenCaptureTest, TheStatusGateLetsAnIdleFrameThroughEveryHalfSecond) {
  ASSERT_FALSE(start());
  loop.advance(Seconds(5));
  stream().deliver(screenSample(FrameStatus::complete, now()));
  loop.advance(Seconds(0.6));
  stream().deliver(screenSample(FrameStatus::idle, now()));
  loop.advance(Seconds(0.3));
  stream().deliver(screenSample(FrameStatus::idle, now()));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].metadata.changedFraction, 0.0);
  EXPECT_EQ(delivered[1].metadata.generation, 1u);
  EXPECT_TRUE(capture->progress().idle);
  EXPECT_EQ(capture->progress().submittedFrames, 2);
  EXPECT_EQ(capture->diagnostics().at("captureSamples"), "3");
  EXPECT_EQ(capture->diagnostics().at("captureIdleFrames"), "1");

  // Blank, suspended and stopped frames, and samples without a picture,
  // only count as samples.
  for (auto status : {FrameStatus::blank, FrameStatus::suspended, FrameStatus::stopped}) {
    stream().deliver(screenSample(status, now()));
  }
  ScreenSample empty = screenSample(FrameStatus::complete, now());
  empty.image.reset();
  stream().deliver(empty);
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_EQ(capture->diagnostics().at("captureSamples"), "7");
  EXPECT_EQ(capture->diagnostics().at("captureStatus"), "0");
  EXPECT_FALSE(capture->progress().idle);
}

TEST_F(ScreenCaptureTest, AnUnusablePresentationTimeFallsBackToUptime) {
  ASSERT_FALSE(start());
  loop.advance(Seconds(3));
  for (double presentation :
       {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    stream().deliver(screenSample(FrameStatus::complete, presentation));
  }
  ASSERT_EQ(delivered.size(), 5u);
  for (const auto& d : delivered) {
    EXPECT_EQ(d.timestampNs, static_cast<std::int64_t>(now() * 1e9));
  }
}

TEST_F(ScreenCaptureTest, TheFirstFrameIsAnnouncedOnceOnTheModelLoop) {
  ASSERT_FALSE(start());
  stream().deliver(screenSample(FrameStatus::complete, 1));
  EXPECT_EQ(firstFrames, 0);
  loop.runUntilIdle();
  EXPECT_EQ(firstFrames, 1);
  stream().deliver(screenSample(FrameStatus::complete, 2));
  loop.runUntilIdle();
  EXPECT_EQ(firstFrames, 1);
}

TEST_F(ScreenCaptureTest, AStopDuringStartLeavesTheCaptureStopped) {
  source->prepareStream = [](FakeCaptureStream& s) { s.holdStart = true; };
  std::exception_ptr failure;
  bool done = false;
  spawn(loop, "start", [&]() -> Task<void> {
    try {
      co_await capture->start(kCapturedDisplay, Quality::balanced, std::nullopt, false, {},
                              std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  loop.runUntilIdle();
  EXPECT_FALSE(done);
  EXPECT_FALSE(stop());
  stream().completeStart();
  loop.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(failure);
  EXPECT_GE(stream().stopCalls, 1);
  EXPECT_FALSE(stream().started);
  stream().deliver(screenSample(FrameStatus::complete, 1));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(ScreenCaptureTest, RefreshTakesAScreenshotOnlyWhenNoFrameCameWithin60ms) {
  ASSERT_FALSE(start());
  stream().screenshot = screenSample(FrameStatus::complete, 0, std::nullopt, std::nullopt);
  loop.advance(Seconds(2));
  stream().deliver(screenSample(FrameStatus::complete, now()));
  loop.runUntilIdle();

  // A frame arrives within the grace: no screenshot.
  capture->refresh();
  loop.advance(Seconds(0.03));
  stream().deliver(screenSample(FrameStatus::complete, now()));
  loop.advance(Seconds(0.05));
  EXPECT_EQ(stream().screenshotRequests, 0);
  EXPECT_EQ(delivered.size(), 2u);

  // A still screen: one screenshot frame after 60 ms.
  capture->refresh();
  loop.advance(Seconds(0.059));
  EXPECT_EQ(stream().screenshotRequests, 0);
  loop.advance(Seconds(0.001));
  EXPECT_EQ(stream().screenshotRequests, 1);
  ASSERT_EQ(delivered.size(), 3u);
  const auto& refreshed = delivered.back();
  EXPECT_EQ(refreshed.metadata.generation, 3u);
  EXPECT_EQ(refreshed.timestampNs, static_cast<std::int64_t>(now() * 1e9));
  EXPECT_EQ(refreshed.metadata.contentTimeNS, refreshed.timestampNs);
  EXPECT_FALSE(refreshed.metadata.changedFraction.has_value());
  EXPECT_EQ(capture->progress().submittedFrames, 3);
  EXPECT_EQ(capture->diagnostics().at("captureCompleteFrames"), "2");
  EXPECT_EQ(firstFrames, 1);

  // After stop, a refresh does nothing.
  EXPECT_FALSE(stop());
  capture->refresh();
  loop.advance(Seconds(1));
  EXPECT_EQ(stream().screenshotRequests, 1);
}

TEST_F(ScreenCaptureTest, StreamFailuresAreReportedOnlyWhileActive) {
  ASSERT_FALSE(start());
  stream().failWith("The captured window was closed.");
  EXPECT_TRUE(failures.empty());
  loop.runUntilIdle();
  EXPECT_EQ(failures, (std::vector<std::string>{"The captured window was closed."}));
  EXPECT_FALSE(stop());
  stream().failWith("late");
  loop.runUntilIdle();
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(ScreenCaptureTest, AudioSamplesGoToTheAudioCallbackWhileActive) {
  int audioSamples = 0;
  capture->onAudio = [&](const audio::AudioSampleBuffer& samples) {
    EXPECT_EQ(samples.frames, 480);
    ++audioSamples;
  };
  const audio::AudioSampleBuffer samples{
      audio::AudioFormat{48000, 2, audio::SampleFormat::float32, true}, 480, {Bytes(480 * 8)}};
  ASSERT_FALSE(start());
  stream().deliverAudio(samples);
  EXPECT_EQ(audioSamples, 1);
  EXPECT_EQ(capture->progress().submittedFrames, 0);
  EXPECT_FALSE(stop());
  stream().deliverAudio(samples);
  EXPECT_EQ(audioSamples, 1);
}

TEST_F(ScreenCaptureTest, AFailedStopReachesTheCaller) {
  source->prepareStream = [](FakeCaptureStream& s) {
    s.stopError = std::make_exception_ptr(capture::CaptureError("stuck"));
  };
  ASSERT_FALSE(start());
  EXPECT_EQ(failureText(stop()), "stuck");
  // Nothing is left to stop.
  EXPECT_FALSE(stop());
  EXPECT_EQ(stream().stopCalls, 1);
}

}  // namespace
}  // namespace hx
