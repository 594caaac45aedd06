#pragma once

// A scripted screen for capture tests: the displays and windows it lists,
// failures to give, and streams the test drives by hand (when their start
// completes, which samples they deliver, when they fail).

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/screen_capture_source.h"

namespace hx::test {

class FakeCaptureStream {
 public:
  capture::ContentFilter filter;
  capture::StreamConfiguration configuration;
  std::weak_ptr<capture::StreamOutput> output;

  // When set, starts complete only when the test calls completeStart().
  bool holdStart = false;
  // When set, stops complete only when the test calls completeStop().
  bool holdStop = false;
  std::exception_ptr startError;
  std::exception_ptr stopError;

  bool startRequested = false;
  bool started = false;
  int stopCalls = 0;
  int screenshotRequests = 0;
  // What a screenshot gives; nothing when absent.
  std::optional<capture::ScreenSample> screenshot;

  void completeStart();
  void completeStop();
  // Hands the sample to the output at once, on the calling thread (the
  // test's loop stands for the video queue).
  void deliver(const capture::ScreenSample& sample);
  void deliverAudio(const audio::AudioSampleBuffer& sample);
  void failWith(const std::string& reason);

  // The stream's side of a start: kept until completeStart() when held.
  void pendingStart(capture::CaptureDone done);
  void pendingStop(capture::CaptureDone done);

 private:
  capture::CaptureDone pendingStart_;
  capture::CaptureDone pendingStop_;
};

class FakeScreenCaptureSource final : public capture::ScreenCaptureSource {
 public:
  std::vector<capture::Display> displayList;
  std::vector<capture::Window> windowList;
  // Thrown by every listing when set.
  std::optional<std::string> contentError;
  std::map<std::uint32_t, capture::PixelRect> bounds;
  std::optional<std::string> makeStreamError;
  // Applied to every stream as it is made.
  std::function<void(FakeCaptureStream&)> prepareStream;

  std::vector<std::shared_ptr<FakeCaptureStream>> streams;

  std::vector<capture::Display> displays() override;
  std::optional<capture::Window> window(std::uint32_t windowID) override;
  std::optional<capture::PixelRect> displayBounds(std::uint32_t displayID) override;
  std::unique_ptr<capture::CaptureStream> makeStream(
      const capture::ContentFilter& filter, const capture::StreamConfiguration& configuration,
      std::weak_ptr<capture::StreamOutput> output, EventLoop& queue) override;
};

// A picture of the given size for a fake sample.
std::shared_ptr<const capture::CapturedImage> fakePicture(int width = 64, int height = 48);

}  // namespace hx::test
