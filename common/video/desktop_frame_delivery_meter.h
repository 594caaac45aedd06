#pragma once

#include <functional>
#include <mutex>

#include "core/base/time.h"
#include "core/media/frame_delivery_tracker.h"
#include "core/protocol/frame_delivery_snapshot.h"
#include "platform/webrtc/video_track.h"

namespace hx {

// How regularly whole video frames reach the receiving end: attached to
// every video track the peer sends, it notes each frame by its RTP
// timestamp and arrival time. Frames arrive on the engine's streaming
// thread, readers come from the loop; both go through one lock.
class DesktopFrameDeliveryMeter {
 public:
  using Clock = std::function<MonotonicTime()>;

  // `clock` gives the arrival time; the continuous clock unless a test
  // says otherwise.
  explicit DesktopFrameDeliveryMeter(Clock clock = MonotonicClock::now);

  // Makes the meter the track's sink. The meter must outlive the track's
  // use of it (the session detaches tracks before it goes).
  void attach(webrtc::RemoteVideoTrack& track);

  // One frame handed to the renderer; any thread.
  void renderFrame(std::uint32_t rtpTimestamp);

  FrameDeliverySnapshot snapshot() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  FrameDeliveryTracker tracker_;
};

}  // namespace hx
