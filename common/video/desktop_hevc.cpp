#include "common/video/desktop_hevc.h"

#include "platform/decoder/hevc_decompression_session.h"
#include "platform/video/compression_session.h"

namespace hx {

const webrtc::VideoCodec& DesktopHEVC::codecInfo() {
  static const webrtc::VideoCodec info{
      "H265", {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "153"}, {"tx-mode", "SRST"}}};
  return info;
}

bool DesktopHEVC::hardwareEncoderAvailable() { return video::hevcEncoderAvailable(); }

bool DesktopHEVC::hardwareDecoderAvailable() { return video::hevcDecodingSupported(); }

std::vector<webrtc::VideoCodec> h264CodecInfos() {
  const auto entry = [](const char* profileLevel) {
    return webrtc::VideoCodec{"H264",
                              {{"profile-level-id", profileLevel},
                               {"level-asymmetry-allowed", "1"},
                               {"packetization-mode", "1"}}};
  };
  return {entry("640c34"), entry("42e034")};
}

}  // namespace hx
