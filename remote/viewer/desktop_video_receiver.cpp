#include "remote/viewer/desktop_video_receiver.h"

#include "common/video/desktop_h264_decoder.h"
#include "common/video/desktop_hevc_decoder.h"
#include "common/video/desktop_native_video_decoder.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger receiverLog("viewer");

}  // namespace

std::shared_ptr<DesktopVideoReceiver> DesktopVideoReceiver::create(Parts parts) {
  return std::shared_ptr<DesktopVideoReceiver>(new DesktopVideoReceiver(std::move(parts)));
}

std::unique_ptr<DesktopVideoDecoder> DesktopVideoReceiver::makeDecoder(
    const std::string& codecName, std::shared_ptr<DesktopCodecFailureRelay> codecControl) {
  if (codecName == "H265") return std::make_unique<DesktopHEVCDecoder>(std::move(codecControl));
  if (codecName == "H264") return std::make_unique<DesktopH264Decoder>(std::move(codecControl));
  const webrtc::VideoCodec codec{.name = codecName};
  if (DesktopNativeVideoDecoder::codecFor(codec)) return std::make_unique<DesktopNativeVideoDecoder>(codec);
  return nullptr;
}

void DesktopVideoReceiver::attach(webrtc::RemoteVideoTrack& track) {
  track.setSink([weak = weak_from_this(), codec = track.codecName()](const webrtc::ReceivedVideoFrame& frame) {
    if (const auto self = weak.lock()) self->receive(codec, frame);
  });
}

void DesktopVideoReceiver::receive(const std::string& codecName, const webrtc::ReceivedVideoFrame& frame) {
  if (closed_) return;
  ++received_;
  if (parts_.noteFrame) parts_.noteFrame(frame.rtpTimestamp);
  // A key frame is always taken, and nothing still waiting before it is
  // needed any more: the decoder skips to it.
  if (frame.keyFrame) {
    awaitingKeyFrame_ = false;
    ++generation_;
    waiting_ = 0;
  } else if (!awaitingKeyFrame_ && waiting_ >= kMaxWaitingUnits) {
    receiverLog.warning("the decoder is " + std::to_string(waiting_.load()) + " units behind; waiting for a key frame");
    awaitingKeyFrame_ = true;
  }
  if (awaitingKeyFrame_) {
    ++dropped_;
    parts_.decoding.post([self = shared_from_this()] { self->askForKeyFrame(); });
    return;
  }
  EncodedImage image;
  image.buffer.assign(frame.accessUnit.begin(), frame.accessUnit.end());
  image.timeStamp = frame.rtpTimestamp;
  image.frameType = frame.keyFrame ? VideoFrameType::key : VideoFrameType::delta;
  ++waiting_;
  parts_.decoding.post([self = shared_from_this(), codecName, image = std::move(image),
                        generation = generation_.load()]() mutable {
    if (generation != self->generation_) {
      ++self->dropped_;
      return;
    }
    --self->waiting_;
    self->decode(codecName, std::move(image));
  });
}

void DesktopVideoReceiver::decode(const std::string& codecName, EncodedImage image) {
  if (closed_) return;
  if (!decoder_ || decoderCodec_ != codecName) {
    decoder_ = makeDecoder(codecName, parts_.codecControl);
    decoderCodec_ = codecName;
    if (decoder_) {
      decoder_->setCallback([this](const DecodedVideoFrame& frame) {
        ++decoded_;
        if (!closed_ && parts_.present) parts_.present(DesktopFrame::of(frame.buffer, frame.timeStampNs));
      });
      if (decoder_->startDecode(1) != kVideoCodecOK) {
        receiverLog.error("the " + codecName + " decoder does not start");
        decoder_.reset();
      }
    } else {
      receiverLog.error("no decoder for " + codecName);
    }
  }
  if (!decoder_) {
    ++dropped_;
    return;
  }
  if (decoder_->decode(image, false, 0) != kVideoCodecOK) {
    ++failed_;
    askForKeyFrame();
  }
}

void DesktopVideoReceiver::askForKeyFrame() {
  if (closed_) return;
  const MonotonicTime now = parts_.clock();
  if (lastKeyFrameRequest_ && now - *lastKeyFrameRequest_ < kKeyFrameRequestSpacing) return;
  lastKeyFrameRequest_ = now;
  if (parts_.requestKeyFrame) parts_.requestKeyFrame();
}

void DesktopVideoReceiver::close() { closed_ = true; }

DesktopVideoReceiver::Counters DesktopVideoReceiver::counters() const {
  return {received_.load(), decoded_.load(), failed_.load(), dropped_.load()};
}

}  // namespace hx
