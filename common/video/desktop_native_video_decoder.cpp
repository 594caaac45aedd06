#include "common/video/desktop_native_video_decoder.h"

#include <utility>

namespace hx {

std::optional<video::FrameCodec> DesktopNativeVideoDecoder::codecFor(
    const webrtc::VideoCodec& codec) {
  if (codec.name == "AV1") return video::FrameCodec::av1;
  if (codec.name != "VP9") return std::nullopt;
  const auto profile = codec.parameters.find("profile-id");
  if (profile != codec.parameters.end() && profile->second != "0") return std::nullopt;
  return video::FrameCodec::vp9;
}

DesktopNativeVideoDecoder::DesktopNativeVideoDecoder(webrtc::VideoCodec codec)
    : codec_(codecFor(codec)) {}

DesktopNativeVideoDecoder::~DesktopNativeVideoDecoder() { release(); }

std::string DesktopNativeVideoDecoder::implementationName() const {
  return codec_ == video::FrameCodec::av1 ? "libavcodec AV1 (dav1d)" : "libavcodec VP9";
}

void DesktopNativeVideoDecoder::setCallback(Callback callback) { callback_.set(std::move(callback)); }

int DesktopNativeVideoDecoder::startDecode(int) {
  release();
  if (!codec_) return kVideoCodecError;
  auto made = video::createFrameDecompressionSession(
      *codec_,
      [this](video::DecodeStatus status, std::shared_ptr<const PixelBuffer> image, std::uint64_t) {
        if (status != video::DecodeStatus::ok || !image || current_ == nullptr) return;
        callback_.deliver(std::move(image), *current_);
      });
  auto* session = std::get_if<std::unique_ptr<video::HevcDecompressionSession>>(&made);
  if (session == nullptr || !*session) return kVideoCodecError;
  session_ = std::move(*session);
  return kVideoCodecOK;
}

int DesktopNativeVideoDecoder::decode(const EncodedImage& image, bool, std::int64_t) {
  if (!session_ || image.buffer.empty()) return kVideoCodecError;
  current_ = &image;
  const video::DecodeStatus status = session_->decode(image.buffer, image.timeStamp);
  current_ = nullptr;
  return status == video::DecodeStatus::ok ? kVideoCodecOK : kVideoCodecError;
}

int DesktopNativeVideoDecoder::release() {
  session_.reset();
  return kVideoCodecOK;
}

}  // namespace hx
