#include "tests/support/fake_screen_capture.h"

#include <utility>

namespace hx::test {
namespace {

class StreamHandle final : public capture::CaptureStream {
 public:
  explicit StreamHandle(std::shared_ptr<FakeCaptureStream> state) : state_(std::move(state)) {}

  void startCapture(capture::CaptureDone done) override {
    state_->startRequested = true;
    state_->pendingStart(std::move(done));
  }
  void stopCapture(capture::CaptureDone done) override {
    state_->stopCalls += 1;
    state_->started = false;
    state_->pendingStop(std::move(done));
  }
  void captureScreenshot(std::function<void(std::optional<capture::ScreenSample>)> done) override {
    state_->screenshotRequests += 1;
    done(state_->screenshot);
  }

 private:
  std::shared_ptr<FakeCaptureStream> state_;
};

}  // namespace

void FakeCaptureStream::pendingStart(capture::CaptureDone done) {
  pendingStart_ = std::move(done);
  if (!holdStart) completeStart();
}

void FakeCaptureStream::completeStart() {
  if (!pendingStart_) return;
  started = !startError;
  std::exchange(pendingStart_, {})(startError);
}

void FakeCaptureStream::pendingStop(capture::CaptureDone done) {
  pendingStop_ = std::move(done);
  if (!holdStop) completeStop();
}

void FakeCaptureStream::completeStop() {
  if (!pendingStop_) return;
  std::exchange(pendingStop_, {})(stopError);
}

void FakeCaptureStream::deliver(const capture::ScreenSample& sample) {
  if (auto out = output.lock()) out->onScreenSample(sample);
}

void FakeCaptureStream::deliverAudio(const audio::AudioSampleBuffer& sample) {
  if (auto out = output.lock()) out->onAudioSample(sample);
}

void FakeCaptureStream::failWith(const std::string& reason) {
  if (auto out = output.lock()) out->onStreamStopped(reason);
}

std::vector<capture::Display> FakeScreenCaptureSource::displays() {
  if (contentError) throw capture::CaptureError(*contentError);
  return displayList;
}

std::optional<capture::Window> FakeScreenCaptureSource::window(std::uint32_t windowID) {
  if (contentError) throw capture::CaptureError(*contentError);
  for (const auto& w : windowList) {
    if (w.windowID == windowID) return w;
  }
  return std::nullopt;
}

std::optional<capture::PixelRect> FakeScreenCaptureSource::displayBounds(std::uint32_t displayID) {
  const auto found = bounds.find(displayID);
  if (found == bounds.end()) return std::nullopt;
  return found->second;
}

std::unique_ptr<capture::CaptureStream> FakeScreenCaptureSource::makeStream(
    const capture::ContentFilter& filter, const capture::StreamConfiguration& configuration,
    std::weak_ptr<capture::StreamOutput> output, EventLoop&) {
  if (makeStreamError) throw capture::CaptureError(*makeStreamError);
  auto state = std::make_shared<FakeCaptureStream>();
  state->filter = filter;
  state->configuration = configuration;
  state->output = std::move(output);
  if (prepareStream) prepareStream(*state);
  streams.push_back(state);
  return std::make_unique<StreamHandle>(state);
}

std::shared_ptr<const capture::CapturedImage> fakePicture(int width, int height) {
  return std::make_shared<capture::CapturedImage>(width, height);
}

}  // namespace hx::test
