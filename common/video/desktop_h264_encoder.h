#pragma once

// The host's H.264 encoder for the desktop video: a libx264 compression
// session opened for real-time screen content in the profile the negotiated
// entry names ("640c34": High without B-frames; "42e034": Constrained
// Baseline; both at level 5.2), an IDR on the very picture the sender asks a
// key frame for (or the first after the device asked the session's codec
// control for a refresh), new rates applied from the next picture on, and
// Annex-B access units with SPS and PPS in front of every IDR.
//
// The session, key frames, rates and images are DesktopSessionVideoEncoder's.

#include <memory>
#include <optional>
#include <string>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_session_video_encoder.h"
#include "platform/video/compression_session.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopH264Encoder final : public DesktopSessionVideoEncoder {
 public:
  // `codec`: the H.264 entry the engine negotiated; `refreshes`: the
  // session's codec control, whose refresh requests make key frames (none:
  // only the sender's requests do); `sessions` makes compression sessions.
  explicit DesktopH264Encoder(webrtc::VideoCodec codec,
                              std::shared_ptr<DesktopCodecFailureRelay> refreshes = nullptr,
                              video::SessionFactory sessions = video::createCompressionSession,
                              Clock clock = MonotonicClock::now);
  ~DesktopH264Encoder() override;
  DesktopH264Encoder(const DesktopH264Encoder&) = delete;
  DesktopH264Encoder& operator=(const DesktopH264Encoder&) = delete;

  std::string implementationName() const override { return "libx264 H.264"; }

 private:
  // None for an entry of another profile: it will not start for any size.
  std::optional<SessionOpening> sessionOpening() const override;
  // SPS and PPS in front of every IDR, then the sample as Annex-B.
  bool writeImage(const video::EncodedSample& sample, bool key, Bytes& buffer) const override;
};

}  // namespace hx
