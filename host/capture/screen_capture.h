#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/desktop_capture_metadata.h"
#include "core/protocol/video_quality.h"
#include "host/simulator/simulator_window.h"
#include "platform/audio/audio_format.h"
#include "platform/capture/screen_capture_source.h"
#include "platform/runtime/task.h"
#include "platform/video/pixel_buffer.h"

namespace hx {

// The screen source of one desktop session: it captures one whole display
// (minus the windows of the privacy curtain) or one followed window, scales
// the picture to the session's quality, and hands every usable frame with
// its timestamp and content metadata to `onVideo`. It tells its owner when
// the first frame arrived and when the stream failed, makes a fresh frame
// from a screenshot when asked to refresh a still screen, and keeps counters
// for the session's health.
//
// One instance serves one capture: create, set the callbacks, start; stop
// ends it for good.
//
// Threads: start, stop and refresh are called on the model loop, which
// also runs onFirstFrame and onFailure. Frames, the refresh check and
// onVideo run on the video queue (a loop of its own, the owner's).
class ScreenCapture : public capture::StreamOutput,
                      public std::enable_shared_from_this<ScreenCapture> {
 public:
  struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  struct Progress {
    int submittedFrames = 0;
    bool idle = false;
  };

  using VideoCallback =
      std::function<void(std::shared_ptr<const PixelBuffer> buffer, std::int64_t timestampNs,
                         const DesktopCaptureMetadata& metadata)>;

  static std::shared_ptr<ScreenCapture> create(
      EventLoop& loop, EventLoop& videoQueue, std::shared_ptr<capture::ScreenCaptureSource> source);

  // Set by the owner before start.
  VideoCallback onVideo;
  std::function<void(const audio::AudioSampleBuffer&)> onAudio;
  std::function<void(const std::string& reason)> onFailure;
  std::function<void()> onFirstFrame;

  // Returns once capture runs, or once a stop that came in meanwhile has
  // been carried out. Throws ConnectionFault::unavailable with "Display not
  // ready.", "Screen protection not ready.", "Simulator window changed." or
  // "Can't read Simulator size.", and the source's CaptureError unchanged.
  Task<void> start(std::uint32_t displayID, Quality quality,
                   std::optional<VideoFrameRate> frameRate, bool audio,
                   std::vector<std::uint32_t> excludedWindows,
                   std::optional<SimulatorWindow> simulatorWindow);
  // Ends capture; throws what stopping the stream threw.
  Task<void> stop();
  // Asks for a fresh frame: when no frame reaches onVideo within 60 ms, a
  // screenshot does. Returns at once.
  void refresh();

  Progress progress();
  std::map<std::string, std::string> diagnostics();

  // The output size for content of `captureSize` pixels: the longer side at
  // most the quality's edge, both sides even and at least 2.
  static Size outputSize(double captureWidth, double captureHeight, Quality quality);
  static int framesPerSecond(Quality quality, std::optional<VideoFrameRate> frameRate);

  // From the stream: pictures on the video queue, audio on the audio queue,
  // the stop on any thread.
  void onScreenSample(const capture::ScreenSample& sample) override;
  void onAudioSample(const audio::AudioSampleBuffer& sample) override;
  void onStreamStopped(const std::string& reason) override;

 private:
  struct RefreshSource {
    std::shared_ptr<capture::CaptureStream> stream;
    std::shared_ptr<const capture::StreamConfiguration> configuration;
    bool singleWindow = false;
  };

  ScreenCapture(EventLoop& loop, EventLoop& videoQueue,
                std::shared_ptr<capture::ScreenCaptureSource> source);

  // What start captures and how; both throw start's failures.
  capture::ContentFilter contentFilter(std::uint32_t displayID,
                                       const std::vector<std::uint32_t>& excludedWindows,
                                       const std::optional<SimulatorWindow>& simulatorWindow);
  std::shared_ptr<const capture::StreamConfiguration> configurationFor(
      const capture::ContentFilter& filter, std::uint32_t displayID, Quality quality,
      std::optional<VideoFrameRate> frameRate, bool audio);

  // The stream to take a refresh screenshot from, while the refresh read at
  // `submitted` frames is still due: capture active with the same
  // configuration and no frame delivered since.
  std::shared_ptr<capture::CaptureStream> refreshStream(
      const std::shared_ptr<const capture::StreamConfiguration>& configuration, int submitted);
  void deliverRefresh(const capture::ScreenSample& screenshot,
                      const std::shared_ptr<const capture::StreamConfiguration>& configuration,
                      int submitted);

  EventLoop& loop_;
  EventLoop& videoQueue_;
  const std::shared_ptr<capture::ScreenCaptureSource> source_;

  // Model loop only.
  std::shared_ptr<capture::CaptureStream> stream_;

  // Video queue only.
  std::uint64_t contentGeneration_ = 0;
  std::int64_t contentTimeNS_ = 0;
  double lastIdlePush_ = 0;

  std::mutex stateLock_;
  bool firstFrame_ = true;
  bool active_ = false;
  int sampleCount_ = 0;
  std::optional<RefreshSource> refreshSource_;
  int submittedFrames_ = 0;
  int completeFrames_ = 0;
  int idleFrames_ = 0;
  std::string lastStatus_ = "waiting";
  Size appliedSize_;
  int appliedFPS_ = 0;
};

}  // namespace hx
