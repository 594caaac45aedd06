#pragma once

#include <vector>

#include "platform/webrtc/webrtc_types.h"

namespace hx {

// The H.265 codec every desktop session offers, and whether this host can
// encode and decode it. Both are settled once per process, from any thread.
struct DesktopHEVC {
  static const webrtc::VideoCodec& codecInfo();
  // Whether the host's HEVC encoder can start here (it encodes one picture).
  static bool hardwareEncoderAvailable();
  // Whether the host's HEVC decoder can decode here, asked on every use.
  static bool hardwareDecoderAvailable();
};

// The two H.264 entries that end every desktop codec list ("640c34" before
// "42e034"), made anew on each call.
std::vector<webrtc::VideoCodec> h264CodecInfos();

}  // namespace hx
