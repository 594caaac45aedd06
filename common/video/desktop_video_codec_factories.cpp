#include "common/video/desktop_video_codec_factories.h"

#include "common/video/desktop_hevc_encoder.h"
#include "platform/runtime/child_process.h"

namespace hx {
namespace {

// VP9 is offered only in profile 0; an entry without that parameter is not.
bool isVP9Profile0(const webrtc::VideoCodec& codec) {
  const auto profile = codec.parameters.find("profile-id");
  return codec.name == "VP9" && profile != codec.parameters.end() && profile->second == "0";
}

void appendH264(std::vector<webrtc::VideoCodec>& list) {
  for (webrtc::VideoCodec& entry : h264CodecInfos()) list.push_back(std::move(entry));
}

}  // namespace

// --- encoders ---------------------------------------------------------------------

DesktopVideoEncoderFactory::DesktopVideoEncoderFactory(
    std::string preferredCodec, std::shared_ptr<DesktopCodecFailureRelay> failures, Codecs codecs)
    : preferredCodec_(std::move(preferredCodec)),
      failures_(std::move(failures)),
      codecs_(std::move(codecs)) {}

std::vector<webrtc::VideoCodec> DesktopVideoEncoderFactory::supportedCodecs() const {
  std::vector<webrtc::VideoCodec> list;
  // H.265 leads only where it can be sent: a device offered H.265 that this
  // host cannot encode would get no picture at all.
  if (preferredCodec_ == "H265" && codecs_.hevcAvailable && codecs_.hevcAvailable()) {
    list.push_back(DesktopHEVC::codecInfo());
  }
  if (preferredCodec_ == "VP9" || preferredCodec_ == "AV1") {
    for (const webrtc::VideoCodec& entry : codecs_.native) {
      if (entry.name != preferredCodec_) continue;
      if (entry.name == "VP9" && !isVP9Profile0(entry)) continue;
      list.push_back(entry);
    }
  }
  appendH264(list);
  return list;
}

std::unique_ptr<DesktopVideoEncoder> DesktopVideoEncoderFactory::createEncoder(
    const webrtc::VideoCodec& codec) const {
  if (codec.name == "H265")
    return std::make_unique<DesktopHEVCEncoder>(failures_, currentEnvironment());
  if (codec.name == "H264") return codecs_.createH264 ? codecs_.createH264(codec) : nullptr;
  return codecs_.createNative ? codecs_.createNative(codec) : nullptr;
}

// --- decoders ---------------------------------------------------------------------

DesktopVideoDecoderFactory::DesktopVideoDecoderFactory(
    std::shared_ptr<DesktopCodecFailureRelay> failures, Codecs codecs)
    : failures_(std::move(failures)), codecs_(std::move(codecs)) {}

std::vector<webrtc::VideoCodec> DesktopVideoDecoderFactory::supportedCodecs() const {
  std::vector<webrtc::VideoCodec> list;
  if (codecs_.hevcAvailable && codecs_.hevcAvailable()) list.push_back(DesktopHEVC::codecInfo());
  for (const webrtc::VideoCodec& entry : codecs_.native) {
    if (entry.name == "AV1" || isVP9Profile0(entry)) list.push_back(entry);
  }
  appendH264(list);
  return list;
}

std::unique_ptr<DesktopVideoDecoder> DesktopVideoDecoderFactory::createDecoder(
    const webrtc::VideoCodec& codec) const {
  if (codec.name == "H265") return codecs_.createHEVC ? codecs_.createHEVC(failures_) : nullptr;
  if (codec.name == "H264") return codecs_.createH264 ? codecs_.createH264(codec) : nullptr;
  return codecs_.createNative ? codecs_.createNative(codec) : nullptr;
}

}  // namespace hx
