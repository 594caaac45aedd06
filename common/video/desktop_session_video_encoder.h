#pragma once

// What the desktop's software encoders share: each drives one compression
// session made for the negotiated entry, opened for real-time screen content
// at the sender's size and rates. A key frame comes on the very picture the
// sender asks one for (or the first after the device asked the session's
// codec control for a refresh), new rates apply from the next picture on,
// and every picture the session gives back becomes one encoded image. A
// codec's encoder says which session it opens and how a compressed sample
// becomes the image's bytes.
//
// Threads: the DesktopVideoEncoder calls come one at a time (the sending
// stream's thread); every picture comes back from the session within
// encode, and the image callback runs there with no lock held.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_still_content.h"
#include "common/video/desktop_video_codec.h"
#include "core/base/time.h"
#include "platform/video/compression_session.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopSessionVideoEncoder : public DesktopVideoEncoder {
 public:
  using Clock = std::function<MonotonicTime()>;

  ~DesktopSessionVideoEncoder() override;
  DesktopSessionVideoEncoder(const DesktopSessionVideoEncoder&) = delete;
  DesktopSessionVideoEncoder& operator=(const DesktopSessionVideoEncoder&) = delete;

  void setCallback(Callback callback) final;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) final;
  int encode(const DesktopVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) final;
  int setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) final;
  int release() final;

 protected:
  // How a codec's session opens: its codec and the properties of the entry
  // (such as its profile), set after real time and before the rates.
  struct SessionOpening {
    video::Codec codec = video::Codec::h264;
    std::vector<std::pair<video::Property, video::PropertyValue>> properties;
  };

  // `codec`: the entry the engine negotiated; `refreshes`: the session's
  // codec control, whose refresh requests make key frames (none: only the
  // sender's requests do); `sessions` makes compression sessions.
  DesktopSessionVideoEncoder(webrtc::VideoCodec codec,
                             std::shared_ptr<DesktopCodecFailureRelay> refreshes,
                             video::SessionFactory sessions, Clock clock);

  const webrtc::VideoCodec& codec() const { return codec_; }

  // The session for the negotiated entry; absent for an entry of another
  // codec or profile, which then starts for no size.
  virtual std::optional<SessionOpening> sessionOpening() const = 0;
  // Writes a sample's bytes as the image carries them into `buffer` (empty
  // on entry); false drops the picture. `key`: the sample is a key frame.
  virtual bool writeImage(const video::EncodedSample& sample, bool key, Bytes& buffer) const = 0;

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
  DesktopStillContent stillContent_;
};

}  // namespace hx
