#pragma once

// The encoders the WebRTC engine has for its own codecs: VP9 profile 0 over
// libvpx and AV1 over libaom, compression sessions opened for real-time
// screen content. A key frame comes on the very picture the sender asks one
// for (or the first after the device asked the session's codec control for
// a refresh), new rates apply from the next picture on, and each encoded
// image is the codec's frame as the library wrote it (a VP9 frame, an AV1
// temporal unit), which the engine packetizes.
//
// Threads: the DesktopVideoEncoder calls come one at a time (the sending
// stream's thread); every picture comes back from the session within
// encode, and the image callback runs there with no lock held.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "host/video/desktop_codec_failure_relay.h"
#include "host/video/desktop_video_codec.h"
#include "platform/video/compression_session.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopNativeVideoEncoder final : public DesktopVideoEncoder {
 public:
  using Clock = std::function<MonotonicTime()>;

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

  void setCallback(Callback callback) override;
  std::string implementationName() const override;
  // -1 for an entry of another codec or profile: it will not start.
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const DesktopVideoFrame& frame,
             const std::vector<VideoFrameType>& frameTypes) override;
  int setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;

 private:
  struct FrameContext;

  void handleOutput(const FrameContext& context, video::Status status, std::uint32_t infoFlags,
                    const video::EncodedSample* sample);
  std::int64_t uptimeMs() const;

  const webrtc::VideoCodec codec_;
  const std::optional<video::Codec> sessionCodec_;
  const std::shared_ptr<DesktopCodecFailureRelay> refreshes_;
  const video::SessionFactory sessions_;
  const Clock clock_;

  std::mutex callbackLock_;
  Callback callback_;
  std::unique_ptr<video::CompressionSession> session_;
  int frameRate_ = 30;
};

}  // namespace hx
