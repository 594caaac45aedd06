#include "common/video/desktop_h264_decoder.h"

#include <utility>

#include "common/video/desktop_hevc_decoder.h"

namespace hx {

DesktopH264Decoder::DesktopH264Decoder(std::shared_ptr<DesktopDecoderRelay> failures)
    : failures_(std::move(failures)) {}

DesktopH264Decoder::~DesktopH264Decoder() { release(); }

std::string DesktopH264Decoder::implementationName() const { return "libavcodec H.264"; }

void DesktopH264Decoder::setCallback(Callback callback) { callback_.set(std::move(callback)); }

int DesktopH264Decoder::startDecode(int) {
  release();
  if (makeSession()) return kVideoCodecOK;
  if (failures_) failures_->reportFailure();
  return kVideoCodecError;
}

bool DesktopH264Decoder::makeSession() {
  session_.reset();
  if (!video::frameDecodingSupported(video::FrameCodec::h264)) return false;
  auto made = video::createFrameDecompressionSession(
      video::FrameCodec::h264,
      [this](video::DecodeStatus status, std::shared_ptr<const PixelBuffer> picture, std::uint64_t) {
        onDecoded(status, std::move(picture));
      });
  auto* session = std::get_if<std::unique_ptr<video::HevcDecompressionSession>>(&made);
  if (session == nullptr || !*session) return false;
  session_ = std::move(*session);
  return true;
}

int DesktopH264Decoder::decode(const EncodedImage& image, bool, std::int64_t) {
  // The session asked for a fresh start: nothing of the old stream stays.
  if (failures_ && failures_->takeReset() && session_ && !makeSession()) {
    failures_->reportFailure();
    return kVideoCodecError;
  }
  if (!session_ || image.buffer.empty()) return kVideoCodecError;
  current_ = &image;
  damagedPicture_ = false;
  pictures_ = 0;
  const video::DecodeStatus status = session_->decode(image.buffer, image.timeStamp);
  current_ = nullptr;
  if (status == video::DecodeStatus::malfunction && failures_) failures_->reportFailure();
  // Parameter sets alone are kept, though libavcodec finds no picture in them.
  if (!carriesPicture(image.buffer)) return status == video::DecodeStatus::malfunction ? kVideoCodecError : kVideoCodecOK;
  if (status != video::DecodeStatus::ok || damagedPicture_) return kVideoCodecError;
  // The decoder runs without delay: a unit with a picture in it that gives
  // none refers to a picture the decoder lost, and nothing new would show
  // until the next key frame.
  return pictures_ == 0 ? kVideoCodecError : kVideoCodecOK;
}

bool DesktopH264Decoder::carriesPicture(ByteView accessUnit) {
  for (ByteView unit : DesktopHEVCDecoder::splitAnnexB(accessUnit)) {
    const int type = unit[0] & 0x1f;
    if (type == kSliceNalType || type == kIdrSliceNalType) return true;
  }
  return false;
}

void DesktopH264Decoder::onDecoded(video::DecodeStatus status,
                                   std::shared_ptr<const PixelBuffer> picture) {
  if (status != video::DecodeStatus::ok || !picture) {
    damagedPicture_ = true;
    return;
  }
  if (current_ == nullptr) return;
  ++pictures_;
  callback_.deliver(std::move(picture), *current_);
}

int DesktopH264Decoder::release() {
  session_.reset();
  return kVideoCodecOK;
}

}  // namespace hx
