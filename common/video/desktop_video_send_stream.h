#pragma once

// The sending side of the desktop video track between the encode feed and
// the engine: it makes the encoder the codec factory offers for the codec
// the peer accepted, starts it for the frames' size, gives it the rate and
// frame rate the sender's parameters allow, turns the peer's key-frame
// requests into key frames, and hands each encoded image to the engine.
//
// The engine estimates no bandwidth; the rate aimed at is the session's
// preferred bitrate kept within the sender's minimum and maximum.
//
// Threads: sendFrame and close on the encode-feed queue; setPreferredBitrate
// from any thread; key-frame requests arrive on the engine's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/video/desktop_video_codec.h"
#include "common/video/desktop_video_codec_factories.h"
#include "platform/webrtc/video_track.h"

namespace hx {

class DesktopVideoSendStream : public std::enable_shared_from_this<DesktopVideoSendStream> {
 public:
  static std::shared_ptr<DesktopVideoSendStream> create(
      std::shared_ptr<webrtc::EncodedVideoSender> sender,
      std::shared_ptr<const DesktopVideoEncoderFactory> encoders);

  void setPreferredBitrate(std::int64_t bitsPerSecond) { preferredBitrate_ = bitsPerSecond; }
  void sendFrame(std::shared_ptr<const DesktopCapturePixelBuffer> buffer, std::int64_t timestampNs);
  // Releases the encoder; frames after this are dropped.
  void close();

 private:
  DesktopVideoSendStream(std::shared_ptr<webrtc::EncodedVideoSender> sender,
                         std::shared_ptr<const DesktopVideoEncoderFactory> encoders);
  bool ensureEncoder(const webrtc::VideoCodec& codec, int width, int height);
  void releaseEncoder();
  void applyRates();
  struct Rates {
    std::uint32_t bitrateKbps = 0;
    std::uint32_t framerate = 0;
    friend bool operator==(const Rates&, const Rates&) = default;
  };
  Rates wantedRates() const;

  const std::shared_ptr<webrtc::EncodedVideoSender> sender_;
  const std::shared_ptr<const DesktopVideoEncoderFactory> encoders_;
  std::atomic<std::int64_t> preferredBitrate_ = 0;
  std::atomic<bool> keyFrameRequested_ = true;
  bool closed_ = false;

  std::unique_ptr<DesktopVideoEncoder> encoder_;
  std::optional<webrtc::VideoCodec> encoderCodec_;
  int encoderWidth_ = 0;
  int encoderHeight_ = 0;
  std::optional<Rates> appliedRates_;
  // A codec and size the encoder would not start for are not tried again.
  bool startFailed_ = false;
};

}  // namespace hx
