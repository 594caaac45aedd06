#include "common/video/desktop_frame_delivery_meter.h"

namespace hx {

DesktopFrameDeliveryMeter::DesktopFrameDeliveryMeter(Clock clock) : clock_(std::move(clock)) {}

void DesktopFrameDeliveryMeter::attach(webrtc::RemoteVideoTrack& track) {
  track.setSink(
      [this](const webrtc::ReceivedVideoFrame& frame) { renderFrame(frame.rtpTimestamp); });
}

void DesktopFrameDeliveryMeter::renderFrame(std::uint32_t rtpTimestamp) {
  const MonotonicTime at = clock_();
  std::lock_guard guard(mutex_);
  tracker_.observe(rtpTimestamp, at);
}

FrameDeliverySnapshot DesktopFrameDeliveryMeter::snapshot() const {
  std::lock_guard guard(mutex_);
  return tracker_.snapshot();
}

}  // namespace hx
