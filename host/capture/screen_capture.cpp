#include "host/capture/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/media/desktop_dirty_region.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

using capture::FrameStatus;

// An idle screen still lets one frame through this often, so the encoder
// and the device keep seeing a live stream.
constexpr double kIdleFrameSpacingSeconds = 0.5;
// How long a refresh waits for a real frame before it takes a screenshot.
constexpr Seconds kRefreshGrace = std::chrono::milliseconds(60);
constexpr int kCaptureQueueDepth = 3;

// Nanoseconds from seconds, or nothing when the value is no usable time.
std::optional<std::int64_t> nanosecondsOf(double seconds) {
  // Beyond this the nanoseconds would not fit in 64 bits (292 years).
  constexpr double kLimitSeconds = 9.2e9;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds >= kLimitSeconds) return std::nullopt;
  return static_cast<std::int64_t>(seconds * 1e9);
}

std::optional<double> changedFraction(const capture::ScreenSample& sample) {
  if (!sample.contentRect) return std::nullopt;
  const auto& c = *sample.contentRect;
  const DesktopDirtyRegion::Rect bounds{c.x, c.y, c.width, c.height};
  if (!sample.dirtyRects) return DesktopDirtyRegion::fraction(std::nullopt, bounds);
  std::vector<DesktopDirtyRegion::Rect> rects;
  rects.reserve(sample.dirtyRects->size());
  for (const auto& r : *sample.dirtyRects) rects.push_back({r.x, r.y, r.width, r.height});
  return DesktopDirtyRegion::fraction(std::span<const DesktopDirtyRegion::Rect>(rects), bounds);
}

// The stream's completion callback that settles `done`. Made outside the
// coroutine below: a lambda's type has no linkage, and GCC refuses such a
// type in a coroutine frame of a batched (unity) build.
capture::CaptureDone settling(Completion<void> done) {
  return [done](std::exception_ptr error) mutable {
    if (error) {
      done.fail(error);
    } else {
      done.resolve();
    }
  };
}

// Runs the stream's start or stop and waits for its completion.
Task<void> finished(capture::CaptureStream& stream,
                    void (capture::CaptureStream::*operation)(capture::CaptureDone)) {
  Completion<void> done;
  (stream.*operation)(settling(done));
  co_await done;
}

}  // namespace

std::shared_ptr<ScreenCapture> ScreenCapture::create(
    EventLoop& loop, EventLoop& videoQueue, std::shared_ptr<capture::ScreenCaptureSource> source) {
  return std::shared_ptr<ScreenCapture>(new ScreenCapture(loop, videoQueue, std::move(source)));
}

ScreenCapture::ScreenCapture(EventLoop& loop, EventLoop& videoQueue,
                             std::shared_ptr<capture::ScreenCaptureSource> source)
    : loop_(loop), videoQueue_(videoQueue), source_(std::move(source)) {}

ScreenCapture::Size ScreenCapture::outputSize(double captureWidth, double captureHeight,
                                              Quality quality) {
  const double edge = static_cast<double>(maxPixelEdge(quality));
  const double longer = std::max(captureWidth, captureHeight);
  // Multiplying before dividing keeps the longer side exactly at the edge.
  const auto side = [&](double length) {
    const double scaled = longer > edge ? length * edge / longer : length;
    const double truncated = std::trunc(scaled);
    if (!(truncated >= 2)) return 2;
    const int whole = truncated >= 1 << 30 ? 1 << 30 : static_cast<int>(truncated);
    return whole % 2 == 0 ? whole : whole - 1;
  };
  return {side(captureWidth), side(captureHeight)};
}

int ScreenCapture::framesPerSecond(Quality quality, std::optional<VideoFrameRate> frameRate) {
  if (!frameRate) return fps(quality);
  switch (*frameRate) {
    case VideoFrameRate::low:
      return 15;
    case VideoFrameRate::standard:
      return 30;
    case VideoFrameRate::high:
      return 60;
  }
  return fps(quality);
}

capture::ContentFilter ScreenCapture::contentFilter(
    std::uint32_t displayID, const std::vector<std::uint32_t>& excludedWindows,
    const std::optional<SimulatorWindow>& simulatorWindow) {
  capture::ContentFilter filter;
  if (!simulatorWindow) {
    const auto displays = source_->displays();
    const auto display =
        std::find_if(displays.begin(), displays.end(),
                     [&](const capture::Display& d) { return d.displayID == displayID; });
    if (display == displays.end()) throw ConnectionFault::unavailable("Display not ready.");
    // Every window to leave out must be there; a number named twice counts
    // twice, so it cannot stand in for a window that is missing.
    for (const std::uint32_t id : excludedWindows) {
      const bool seen = std::any_of(filter.excludedWindows.begin(), filter.excludedWindows.end(),
                                    [&](const capture::Window& w) { return w.windowID == id; });
      if (seen) continue;
      if (auto window = source_->window(id)) filter.excludedWindows.push_back(*window);
    }
    if (filter.excludedWindows.size() != excludedWindows.size()) {
      throw ConnectionFault::unavailable("Screen protection not ready.");
    }
    filter.display = *display;
    return filter;
  }
  if (!excludedWindows.empty()) throw ConnectionFault::unavailable("Simulator window changed.");
  const auto window = source_->window(simulatorWindow->id);
  // A window without an owner cannot be the one asked for.
  if (!window || !window->ownerPID || *window->ownerPID != simulatorWindow->pid ||
      window->frame.width != simulatorWindow->frame.width ||
      window->frame.height != simulatorWindow->frame.height) {
    throw ConnectionFault::unavailable("Simulator window changed.");
  }
  filter.window = *window;
  return filter;
}

std::shared_ptr<const capture::StreamConfiguration> ScreenCapture::configurationFor(
    const capture::ContentFilter& filter, std::uint32_t displayID, Quality quality,
    std::optional<VideoFrameRate> frameRate, bool audio) {
  const capture::PixelRect rect = filter.contentRect();
  double captureWidth = rect.width * filter.pointPixelScale();
  double captureHeight = rect.height * filter.pointPixelScale();
  if (captureWidth < 2 || captureHeight < 2) {
    if (filter.window) throw ConnectionFault::unavailable("Can't read Simulator size.");
    const auto bounds = source_->displayBounds(displayID);
    captureWidth = bounds ? bounds->width : 0;
    captureHeight = bounds ? bounds->height : 0;
  }
  auto configuration = std::make_shared<capture::StreamConfiguration>();
  const Size size = outputSize(captureWidth, captureHeight, quality);
  configuration->width = size.width;
  configuration->height = size.height;
  configuration->fps = framesPerSecond(quality, frameRate);
  configuration->scalesToFit = true;
  configuration->preserveAspectRatio = filter.window.has_value();
  configuration->queueDepth = kCaptureQueueDepth;
  configuration->showsCursor = false;
  configuration->capturesAudio = audio;
  return configuration;
}

Task<void> ScreenCapture::start(std::uint32_t displayID, Quality quality,
                                std::optional<VideoFrameRate> frameRate, bool audio,
                                std::vector<std::uint32_t> excludedWindows,
                                std::optional<SimulatorWindow> simulatorWindow) {
  const capture::ContentFilter filter = contentFilter(displayID, excludedWindows, simulatorWindow);
  const std::shared_ptr<const capture::StreamConfiguration> configuration =
      configurationFor(filter, displayID, quality, frameRate, audio);

  std::shared_ptr<capture::CaptureStream> stream =
      source_->makeStream(filter, *configuration, weak_from_this(), videoQueue_);
  {
    std::lock_guard lock(stateLock_);
    firstFrame_ = true;
    active_ = true;
  }
  stream_ = stream;

  try {
    co_await finished(*stream, &capture::CaptureStream::startCapture);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    {
      std::lock_guard lock(stateLock_);
      active_ = false;
    }
    if (stream_ == stream) stream_.reset();
    throw;
  }

  bool stillActive = false;
  {
    std::lock_guard lock(stateLock_);
    refreshSource_ = RefreshSource{stream, configuration, filter.capturesSingleWindow()};
    appliedSize_ = {configuration->width, configuration->height};
    appliedFPS_ = configuration->fps;
    stillActive = active_;
  }
  if (stillActive) co_return;
  // Stopped while starting: this stream ends here; its stop's outcome is
  // of no interest to anyone.
  try {
    co_await finished(*stream, &capture::CaptureStream::stopCapture);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
  }
}

Task<void> ScreenCapture::stop() {
  {
    std::lock_guard lock(stateLock_);
    active_ = false;
    refreshSource_.reset();
  }
  std::shared_ptr<capture::CaptureStream> stream = std::move(stream_);
  stream_.reset();
  if (!stream) co_return;
  co_await finished(*stream, &capture::CaptureStream::stopCapture);
}

void ScreenCapture::refresh() {
  std::shared_ptr<const capture::StreamConfiguration> configuration;
  int submitted = 0;
  {
    std::lock_guard lock(stateLock_);
    if (!refreshSource_) return;
    configuration = refreshSource_->configuration;
    submitted = submittedFrames_;
  }
  videoQueue_
      .runAfter(
          kRefreshGrace,
          [weak = weak_from_this(), configuration, submitted] {
            auto self = weak.lock();
            if (!self) return;
            auto stream = self->refreshStream(configuration, submitted);
            if (!stream) return;
            stream->captureScreenshot(
                [weak, configuration, submitted](std::optional<capture::ScreenSample> shot) {
                  auto self = weak.lock();
                  if (!self || !shot || !shot->image) return;
                  self->videoQueue_.post([weak, shot = std::move(*shot), configuration, submitted] {
                    if (auto self = weak.lock())
                      self->deliverRefresh(shot, configuration, submitted);
                  });
                });
          })
      .detach();
}

std::shared_ptr<capture::CaptureStream> ScreenCapture::refreshStream(
    const std::shared_ptr<const capture::StreamConfiguration>& configuration, int submitted) {
  std::lock_guard lock(stateLock_);
  if (!active_ || !refreshSource_ || refreshSource_->configuration != configuration ||
      submittedFrames_ != submitted) {
    return nullptr;
  }
  return refreshSource_->stream;
}

void ScreenCapture::deliverRefresh(
    const capture::ScreenSample& screenshot,
    const std::shared_ptr<const capture::StreamConfiguration>& configuration, int submitted) {
  if (!refreshStream(configuration, submitted)) return;
  const std::int64_t timestamp = nanosecondsOf(uptimeSeconds(videoQueue_.now())).value_or(0);
  contentGeneration_ += 1;
  contentTimeNS_ = timestamp;
  if (onVideo) {
    onVideo(screenshot.image, timestamp,
            DesktopCaptureMetadata(contentGeneration_, timestamp, std::nullopt, false));
  }
  std::lock_guard lock(stateLock_);
  submittedFrames_ += 1;
}

void ScreenCapture::onScreenSample(const capture::ScreenSample& sample) {
  {
    std::lock_guard lock(stateLock_);
    if (!active_) return;
    sampleCount_ += 1;
    lastStatus_ = sample.status ? std::to_string(*sample.status) : "missing";
  }
  if (!sample.image) return;

  const double uptime = uptimeSeconds(videoQueue_.now());
  const std::optional<int> status = sample.status;
  const bool idle = status == static_cast<int>(FrameStatus::idle);
  if (idle) {
    if (!(uptime - lastIdlePush_ > kIdleFrameSpacingSeconds)) return;
    lastIdlePush_ = uptime;
  } else if (status == static_cast<int>(FrameStatus::blank) ||
             status == static_cast<int>(FrameStatus::suspended) ||
             status == static_cast<int>(FrameStatus::stopped)) {
    return;
  }

  const std::int64_t timestamp =
      nanosecondsOf(sample.presentationSeconds).value_or(nanosecondsOf(uptime).value_or(0));
  const std::optional<double> fraction =
      idle ? std::optional<double>(0.0) : changedFraction(sample);
  if (contentTimeNS_ == 0 || !fraction || *fraction > 0) {
    contentGeneration_ += 1;
    contentTimeNS_ = timestamp;
  }
  if (onVideo) {
    onVideo(sample.image, timestamp,
            DesktopCaptureMetadata(contentGeneration_, contentTimeNS_, fraction, false));
  }

  bool first = false;
  {
    std::lock_guard lock(stateLock_);
    submittedFrames_ += 1;
    if (idle) idleFrames_ += 1;
    if (status == static_cast<int>(FrameStatus::complete)) completeFrames_ += 1;
    first = std::exchange(firstFrame_, false);
  }
  if (first) {
    loop_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->onFirstFrame) self->onFirstFrame();
    });
  }
}

void ScreenCapture::onAudioSample(const audio::AudioSampleBuffer& sample) {
  {
    std::lock_guard lock(stateLock_);
    if (!active_) return;
  }
  if (onAudio) onAudio(sample);
}

void ScreenCapture::onStreamStopped(const std::string& reason) {
  {
    std::lock_guard lock(stateLock_);
    if (!active_) return;
  }
  loop_.post([weak = weak_from_this(), reason] {
    auto self = weak.lock();
    if (self && self->onFailure) self->onFailure(reason);
  });
}

ScreenCapture::Progress ScreenCapture::progress() {
  std::lock_guard lock(stateLock_);
  return {submittedFrames_, lastStatus_ == std::to_string(static_cast<int>(FrameStatus::idle))};
}

std::map<std::string, std::string> ScreenCapture::diagnostics() {
  std::lock_guard lock(stateLock_);
  return {
      {"captureSource",
       refreshSource_ && refreshSource_->singleWindow ? "simulatorWindow" : "display"},
      {"captureSamples", std::to_string(sampleCount_)},
      {"captureFrames", std::to_string(submittedFrames_)},
      {"captureCompleteFrames", std::to_string(completeFrames_)},
      {"captureIdleFrames", std::to_string(idleFrames_)},
      {"captureStatus", lastStatus_},
      {"captureWidth", std::to_string(appliedSize_.width)},
      {"captureHeight", std::to_string(appliedSize_.height)},
      {"captureFPS", std::to_string(appliedFPS_)},
  };
}

}  // namespace hx
