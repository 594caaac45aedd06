#include "tests/support/host/decoded_pictures.h"

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_h264_decoder.h"
#include "common/video/desktop_hevc_decoder.h"

namespace hx::test {

DecodedPictures::DecodedPictures(EventLoop& loop, const std::string& codec)
    : relay_(DesktopCodecFailureRelay::create(loop, false)) {
  if (codec == "H265") {
    decoder_ = std::make_unique<DesktopHEVCDecoder>(relay_);
  } else {
    decoder_ = std::make_unique<DesktopH264Decoder>(relay_);
  }
  // Runs inside decode(), on the engine's thread.
  decoder_->setCallback([this](const DecodedVideoFrame& frame) {
    Picture picture{uptimeSeconds(MonotonicClock::now()), lastKey_, packedPicture(*frame.buffer)};
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(picture));
  });
  decoder_->startDecode(1);
}

DecodedPictures::~DecodedPictures() = default;

void DecodedPictures::take(const webrtc::ReceivedVideoFrame& frame) {
  lastKey_ = frame.keyFrame;
  EncodedImage image;
  image.buffer.assign(frame.accessUnit.begin(), frame.accessUnit.end());
  image.timeStamp = frame.rtpTimestamp;
  image.frameType = frame.keyFrame ? VideoFrameType::key : VideoFrameType::delta;
  decoder_->decode(image, false, 0);
}

std::vector<DecodedPictures::Picture> DecodedPictures::since(double at) {
  std::lock_guard lock(mutex_);
  std::vector<Picture> out;
  for (const Picture& picture : pictures_)
    if (picture.at >= at) out.push_back(picture);
  return out;
}

}  // namespace hx::test
