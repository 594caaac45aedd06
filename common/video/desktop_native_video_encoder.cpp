#include "common/video/desktop_native_video_encoder.h"

#include <utility>

namespace hx {

std::optional<video::Codec> DesktopNativeVideoEncoder::codecFor(const webrtc::VideoCodec& codec) {
  if (codec.name == "AV1") return video::Codec::av1;
  if (codec.name != "VP9") return std::nullopt;
  const auto profile = codec.parameters.find("profile-id");
  if (profile != codec.parameters.end() && profile->second != "0") return std::nullopt;
  return video::Codec::vp9;
}

DesktopNativeVideoEncoder::DesktopNativeVideoEncoder(
    webrtc::VideoCodec codec, std::shared_ptr<DesktopCodecFailureRelay> refreshes,
    video::SessionFactory sessions, Clock clock)
    : DesktopSessionVideoEncoder(std::move(codec), std::move(refreshes), std::move(sessions),
                                 std::move(clock)),
      sessionCodec_(codecFor(this->codec())) {}

DesktopNativeVideoEncoder::~DesktopNativeVideoEncoder() { release(); }

std::string DesktopNativeVideoEncoder::implementationName() const {
  return sessionCodec_ == video::Codec::av1 ? "libaom AV1" : "libvpx VP9";
}

std::optional<DesktopSessionVideoEncoder::SessionOpening>
DesktopNativeVideoEncoder::sessionOpening() const {
  if (!sessionCodec_) return std::nullopt;
  return SessionOpening{*sessionCodec_, {}};
}

bool DesktopNativeVideoEncoder::writeImage(const video::EncodedSample& sample, bool,
                                           Bytes& buffer) const {
  if (sample.data.empty()) return false;
  buffer.assign(sample.data.begin(), sample.data.end());
  return true;
}

}  // namespace hx
