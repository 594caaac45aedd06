#pragma once

// Captured screen frames on their way into the desktop session's video
// track. Only the newest frame waits: a burst of captured frames collapses to
// the last one (each collapsed frame counted by the codec control), so the
// encoder never works on stale screen content. Frames go out one at a time
// on the encode-feed queue with strictly increasing timestamps, and while
// the screen stands still the last changed frame is fed again as a
// "refinement" when the codec control says a finer re-encode is due.
//
// Threads: feedVideo from any thread (the capture's); the feed pass and the
// 100 ms refinement poll on the encode-feed queue; close() from the session's
// loop. One lock guards the feed's state; it is released while the sink runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/video/desktop_capture_pixel_buffer.h"
#include "common/video/desktop_codec_failure_relay.h"
#include "core/media/desktop_capture_metadata.h"
#include "platform/runtime/event_loop.h"

namespace hx {

class DesktopVideoFeed : public std::enable_shared_from_this<DesktopVideoFeed> {
 public:
  // Takes each frame on the encode-feed queue: the picture with its metadata,
  // and its timestamp in nanoseconds on the monotonic clock.
  using Sink = std::function<void(std::shared_ptr<const DesktopCapturePixelBuffer>,
                                  std::int64_t timestampNs)>;

  static constexpr std::chrono::milliseconds refinementPollInterval{100};

  // `queue` is the encode-feed queue; its clock is the feed's clock.
  static std::shared_ptr<DesktopVideoFeed> create(
      EventLoop& queue, std::shared_ptr<DesktopCodecFailureRelay> codecControl, Sink sink);

  void feedVideo(std::shared_ptr<const PixelBuffer> picture, std::int64_t timestampNs,
                 std::optional<DesktopCaptureMetadata> metadata);
  // How long the last frame waited between capture and the encoder (ms).
  double captureQueueAgeMS() const;
  // No frame goes out afterwards; the held frames are dropped.
  void close();

 private:
  DesktopVideoFeed(EventLoop& queue, std::shared_ptr<DesktopCodecFailureRelay> codecControl,
                   Sink sink);
  void feedPass();
  void scheduleRefinementPoll(MonotonicTime at);
  void pollRefinement();
  std::int64_t nowNs() const;

  struct Pending {
    std::shared_ptr<const PixelBuffer> picture;
    std::int64_t timestampNs = 0;
    std::optional<DesktopCaptureMetadata> metadata;
  };
  struct Refinement {
    std::shared_ptr<const PixelBuffer> picture;
    DesktopCaptureMetadata metadata;
    std::int64_t epoch = 0;
  };

  EventLoop& queue_;
  const std::shared_ptr<DesktopCodecFailureRelay> codecControl_;
  const Sink sink_;

  mutable std::mutex videoLock_;
  bool closed_ = false;
  std::optional<Pending> pendingVideo_;
  std::optional<Refinement> refinementVideo_;
  Timer refinementTimer_;
  bool refinementPolling_ = false;
  std::int64_t lastVideoTimestamp_ = 0;
  bool feedingVideo_ = false;
  double captureQueueAgeMS_ = 0;
};

}  // namespace hx
