#pragma once

// The desktop session's codec factories: which video codecs it offers to
// send and accepts to receive, in which order and with which format
// parameters, and the encoders and decoders for them. H.265 is the host's
// own (DesktopHEVCEncoder and the HEVC decoder); the engine's own codecs, if
// it has any, fill the rest.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_hevc.h"
#include "common/video/desktop_hevc_decoder.h"
#include "common/video/desktop_native_video_decoder.h"
#include "common/video/desktop_video_codec.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx {

class DesktopVideoEncoderFactory {
 public:
  struct Codecs {
    // The engine's own encoders, in its order (the GStreamer engine has none).
    std::vector<webrtc::VideoCodec> native;
    std::function<std::unique_ptr<DesktopVideoEncoder>(const webrtc::VideoCodec&)> createNative;
    // For the entry the engine negotiated; the desktop session gives the
    // host's DesktopH264Encoder when its owner gives none.
    std::function<std::unique_ptr<DesktopVideoEncoder>(const webrtc::VideoCodec&)> createH264;
    std::function<bool()> hevcAvailable = DesktopHEVC::hardwareEncoderAvailable;
  };

  // `preferredCodec`: "H265", "VP9", "AV1" or "H264", as the device's
  // compression choice names it.
  DesktopVideoEncoderFactory(std::string preferredCodec,
                             std::shared_ptr<DesktopCodecFailureRelay> failures, Codecs codecs);
  DesktopVideoEncoderFactory(std::string preferredCodec,
                             std::shared_ptr<DesktopCodecFailureRelay> failures)
      : DesktopVideoEncoderFactory(std::move(preferredCodec), std::move(failures), Codecs()) {}

  // In offer order: H.265 first when it is preferred and can be encoded here,
  // then the engine's VP9 (profile 0) or AV1 entries when one of them is
  // preferred, then the two H.264 entries.
  std::vector<webrtc::VideoCodec> supportedCodecs() const;
  // Null when nothing can encode the codec.
  std::unique_ptr<DesktopVideoEncoder> createEncoder(const webrtc::VideoCodec& codec) const;

  const std::shared_ptr<DesktopCodecFailureRelay>& failures() const { return failures_; }

 private:
  const std::string preferredCodec_;
  const std::shared_ptr<DesktopCodecFailureRelay> failures_;
  const Codecs codecs_;
};

class DesktopVideoDecoderFactory {
 public:
  struct Codecs {
    // The engine's own codecs, in its order (webrtc::nativeVideoCodecs()),
    // decoded with libavcodec unless the owner gives its own decoders.
    std::vector<webrtc::VideoCodec> native;
    std::function<std::unique_ptr<DesktopVideoDecoder>(const webrtc::VideoCodec&)> createNative =
        [](const webrtc::VideoCodec& codec) -> std::unique_ptr<DesktopVideoDecoder> {
      if (!DesktopNativeVideoDecoder::codecFor(codec)) return nullptr;
      return std::make_unique<DesktopNativeVideoDecoder>(codec);
    };
    std::function<std::unique_ptr<DesktopVideoDecoder>(const webrtc::VideoCodec&)> createH264;
    // Whether this host can decode HEVC, asked on every use, and its decoder.
    std::function<bool()> hevcAvailable = DesktopHEVC::hardwareDecoderAvailable;
    std::function<std::unique_ptr<DesktopVideoDecoder>(std::shared_ptr<DesktopCodecFailureRelay>)>
        createHEVC = [](std::shared_ptr<DesktopCodecFailureRelay> failures) {
          return std::make_unique<DesktopHEVCDecoder>(std::move(failures));
        };
  };

  DesktopVideoDecoderFactory(std::shared_ptr<DesktopCodecFailureRelay> failures, Codecs codecs);

  // H.265 first when it can be decoded here, then the engine's AV1 entries
  // and VP9 profile 0 entries, then the two H.264 entries.
  std::vector<webrtc::VideoCodec> supportedCodecs() const;
  std::unique_ptr<DesktopVideoDecoder> createDecoder(const webrtc::VideoCodec& codec) const;

 private:
  const std::shared_ptr<DesktopCodecFailureRelay> failures_;
  const Codecs codecs_;
};

}  // namespace hx
