#pragma once

// The host's H.264 encoder for the desktop video: a libx264 compression
// session opened for real-time screen content in the profile the negotiated
// entry names ("640c34": High without B-frames; "42e034": Constrained
// Baseline; both at level 5.2), an IDR on the very picture the sender asks a
// key frame for (or the first after the device asked the session's codec
// control for a refresh), new rates applied from the next picture on, and
// Annex-B access units with SPS and PPS in front of every IDR.
//
// Threads: the DesktopVideoEncoder calls come one at a time (the sending
// stream's thread); every picture comes back from the session within
// encode, and the image callback runs there with no lock held.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/time.h"
#include "host/video/desktop_codec_failure_relay.h"
#include "host/video/desktop_video_codec.h"
#include "platform/video/compression_session.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopH264Encoder final : public DesktopVideoEncoder {
 public:
  using Clock = std::function<MonotonicTime()>;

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

  void setCallback(Callback callback) override;
  std::string implementationName() const override { return "libx264 H.264"; }
  // -1 for an entry of another profile: it will not start for any size.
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
  const std::shared_ptr<DesktopCodecFailureRelay> refreshes_;
  const video::SessionFactory sessions_;
  const Clock clock_;

  std::mutex callbackLock_;
  Callback callback_;
  std::unique_ptr<video::CompressionSession> session_;
  int frameRate_ = 30;
};

}  // namespace hx
