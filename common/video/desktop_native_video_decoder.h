#pragma once

// The decoders the WebRTC engine has for its own codecs, for the viewer
// side: VP9 (profile 0) and AV1 through libavcodec (its VP9 decoder and
// dav1d). Each image is one VP9 frame or one AV1 temporal unit; every
// decoded picture goes to the frame callback with its image's RTP timestamp
// and capture time.
//
// Threads: decode, startDecode and release run on one decoding thread;
// setCallback may be called from any thread. The frame callback runs on the
// decoding thread, without the decoder's lock held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/video/desktop_video_codec.h"
#include "platform/decoder/hevc_decompression_session.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopNativeVideoDecoder final : public DesktopVideoDecoder {
 public:
  // The decoder for an engine entry: VP9 with "profile-id" "0" (or none)
  // and AV1; absent for anything else.
  static std::optional<video::FrameCodec> codecFor(const webrtc::VideoCodec& codec);

  explicit DesktopNativeVideoDecoder(webrtc::VideoCodec codec);
  ~DesktopNativeVideoDecoder() override;
  DesktopNativeVideoDecoder(const DesktopNativeVideoDecoder&) = delete;
  DesktopNativeVideoDecoder& operator=(const DesktopNativeVideoDecoder&) = delete;

  void setCallback(Callback callback) override;
  std::string implementationName() const override;
  // -1 for an entry of another codec or profile.
  int startDecode(int numberOfCores) override;
  // -1 for an image that does not decode (or before startDecode).
  int decode(const EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
  int release() override;

 private:
  const std::optional<video::FrameCodec> codec_;
  std::unique_ptr<video::HevcDecompressionSession> session_;
  DecodedFrameCallback callback_;
  // The image being decoded: its pictures come out within decode.
  const EncodedImage* current_ = nullptr;
};

}  // namespace hx
