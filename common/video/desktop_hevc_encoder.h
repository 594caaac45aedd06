#pragma once

// The host's H.265 encoder for the desktop video: a compression session
// tuned for real-time screen content (no reordering, one frame of delay at
// most, long key-frame periods, a floor on the quantiser instead of a fixed
// quality, an optional short data-rate window), at most one picture inside
// it at a time, forced key frames, a per-picture quantiser floor chosen by
// the codec control, and Annex-B output with the parameter sets in front of
// every key frame.
//
// Threads: the DesktopVideoEncoder calls come one at a time (the sending
// stream's thread); output arrives from the session, possibly on another
// thread. The encoder's lock is taken before the codec control's, never the
// other way round; the image callback runs with no lock held.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_still_content.h"
#include "common/video/desktop_video_codec.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_hevc_rate_window.h"
#include "platform/video/compression_session.h"

namespace hx {

class DesktopHEVCEncoder final : public DesktopVideoEncoder {
 public:
  using Environment = std::map<std::string, std::string>;
  using Clock = std::function<MonotonicTime()>;

  // `options` is the environment the encoder reads its settings from (the
  // process's at the factory's call); `sessions` makes compression sessions.
  DesktopHEVCEncoder(std::shared_ptr<DesktopCodecFailureRelay> failures, Environment options,
                     video::SessionFactory sessions = video::createCompressionSession,
                     Clock clock = MonotonicClock::now);
  ~DesktopHEVCEncoder() override;
  DesktopHEVCEncoder(const DesktopHEVCEncoder&) = delete;
  DesktopHEVCEncoder& operator=(const DesktopHEVCEncoder&) = delete;

  void setCallback(Callback callback) override;
  std::string implementationName() const override { return "libx265 HEVC"; }
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const DesktopVideoFrame& frame,
             const std::vector<VideoFrameType>& frameTypes) override;
  int setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;

  const Uuid& encoderID() const { return encoderID_; }
  // What the start and rate updates settled on, for tests.
  struct State {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    std::uint32_t bitrateKbps = 0;
    std::int64_t keyframePeriodNS = 0;
    int baseQP = 0;
    int appliedQP = 0;
    bool hardware = false;
    bool session = false;
  };
  State state() const;

 private:
  struct FrameContext;

  int configureSession(const VideoEncoderSettings& settings);
  void releaseSession();
  void handleOutput(const std::shared_ptr<FrameContext>& context, video::Status status,
                    std::uint32_t infoFlags, const video::EncodedSample* sample);
  std::int64_t uptimeMs() const;

  const Uuid encoderID_ = Uuid::random();
  const std::shared_ptr<DesktopCodecFailureRelay> failures_;
  const Environment options_;
  const video::SessionFactory sessions_;
  const Clock clock_;

  mutable std::recursive_mutex lock_;
  std::unique_ptr<video::CompressionSession> session_;
  Callback callback_;
  int inFlight_ = 0;
  int width_ = 0;
  int height_ = 0;
  int frameRate_ = 60;
  std::uint32_t bitrateKbps_ = 3000;
  std::optional<std::int64_t> lastKeyNS_;
  bool pendingKeyframe_ = false;
  DesktopStillContent stillContent_;
  std::int64_t keyframePeriodNS_ = 120000000000;
  int baseQP_ = 28;
  int appliedQP_ = 28;
  DesktopHEVCRateWindow rateWindow_{std::nullopt};
  std::optional<VideoEncoderSettings> savedSettings_;
  bool hardware_ = false;
};

}  // namespace hx
