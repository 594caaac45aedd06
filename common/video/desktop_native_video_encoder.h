#pragma once

// The encoders the WebRTC engine has for its own codecs: VP9 profile 0 over
// libvpx and AV1 over libaom, compression sessions opened for real-time
// screen content. A key frame comes on the very picture the sender asks one
// for (or the first after the device asked the session's codec control for
// a refresh), new rates apply from the next picture on, and each encoded
// image is the codec's frame as the library wrote it (a VP9 frame, an AV1
// temporal unit), which the engine packetizes.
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

class DesktopNativeVideoEncoder final : public DesktopSessionVideoEncoder {
 public:
  // The session codec for an engine entry: VP9 with "profile-id" "0" (or
  // none, which means 0) and AV1; absent for anything else.
  static std::optional<video::Codec> codecFor(const webrtc::VideoCodec& codec);

  // `codec`: the entry the engine negotiated; `refreshes`: the session's
  // codec control, whose refresh requests make key frames (none: only the
  // sender's requests do); `sessions` makes compression sessions.
  explicit DesktopNativeVideoEncoder(
      webrtc::VideoCodec codec, std::shared_ptr<DesktopCodecFailureRelay> refreshes = nullptr,
      video::SessionFactory sessions = video::createCompressionSession,
      Clock clock = MonotonicClock::now);
  ~DesktopNativeVideoEncoder() override;
  DesktopNativeVideoEncoder(const DesktopNativeVideoEncoder&) = delete;
  DesktopNativeVideoEncoder& operator=(const DesktopNativeVideoEncoder&) = delete;

  std::string implementationName() const override;

 private:
  // None for an entry of another codec or profile: it will not start.
  std::optional<SessionOpening> sessionOpening() const override;
  // The codec's frame as the library wrote it; an empty one is dropped.
  bool writeImage(const video::EncodedSample& sample, bool key, Bytes& buffer) const override;

  const std::optional<video::Codec> sessionCodec_;
};

}  // namespace hx
