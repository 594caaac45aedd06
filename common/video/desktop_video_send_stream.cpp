#include "common/video/desktop_video_send_stream.h"

#include <algorithm>
#include <thread>

namespace hx {
namespace {

constexpr std::int64_t kDefaultBitrate = 1000000;
constexpr double kDefaultFramerate = 60;

// The 90 kHz RTP clock of a capture time.
std::uint32_t rtpTimestampOf(std::int64_t timestampNs) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(timestampNs / 100000) * 9 +
                              static_cast<std::uint64_t>(timestampNs % 100000) * 9 / 100000;
  return static_cast<std::uint32_t>(ticks);  // the RTP clock wraps
}

}  // namespace

std::shared_ptr<DesktopVideoSendStream> DesktopVideoSendStream::create(
    std::shared_ptr<webrtc::EncodedVideoSender> sender,
    std::shared_ptr<const DesktopVideoEncoderFactory> encoders) {
  std::shared_ptr<DesktopVideoSendStream> stream(
      new DesktopVideoSendStream(std::move(sender), std::move(encoders)));
  stream->sender_->setCallbacks({.onKeyFrameRequest = [weak = stream->weak_from_this()] {
    if (const auto self = weak.lock()) self->keyFrameRequested_ = true;
  }});
  return stream;
}

DesktopVideoSendStream::DesktopVideoSendStream(
    std::shared_ptr<webrtc::EncodedVideoSender> sender,
    std::shared_ptr<const DesktopVideoEncoderFactory> encoders)
    : sender_(std::move(sender)), encoders_(std::move(encoders)) {}

DesktopVideoSendStream::Rates DesktopVideoSendStream::wantedRates() const {
  const webrtc::RtpParameters parameters = sender_->parameters();
  const webrtc::BitrateSettings bounds = sender_->bitrates();
  std::optional<int> lowest = bounds.minBitrateBps;
  std::optional<int> highest = bounds.maxBitrateBps;
  double framerate = kDefaultFramerate;
  if (!parameters.encodings.empty()) {
    const webrtc::RtpEncodingParameters& encoding = parameters.encodings.front();
    if (encoding.minBitrateBps) lowest = std::max(lowest.value_or(0), *encoding.minBitrateBps);
    if (encoding.maxBitrateBps)
      highest = std::min(highest.value_or(*encoding.maxBitrateBps), *encoding.maxBitrateBps);
    if (encoding.maxFramerate && *encoding.maxFramerate > 0) framerate = *encoding.maxFramerate;
  }
  std::int64_t bitrate = preferredBitrate_ > 0 ? preferredBitrate_.load()
                                               : bounds.startBitrateBps.value_or(kDefaultBitrate);
  if (highest) bitrate = std::min<std::int64_t>(bitrate, *highest);
  if (lowest) bitrate = std::max<std::int64_t>(bitrate, *lowest);
  return {static_cast<std::uint32_t>(bitrate / 1000), static_cast<std::uint32_t>(framerate)};
}

bool DesktopVideoSendStream::ensureEncoder(const webrtc::VideoCodec& codec, int width, int height) {
  if (encoder_ && encoderCodec_ == codec && encoderWidth_ == width && encoderHeight_ == height)
    return true;
  const bool sameTarget =
      encoderCodec_ == codec && encoderWidth_ == width && encoderHeight_ == height;
  if (startFailed_ && sameTarget) return false;
  releaseEncoder();
  encoderCodec_ = codec;
  encoderWidth_ = width;
  encoderHeight_ = height;
  startFailed_ = false;
  encoder_ = encoders_->createEncoder(codec);
  if (!encoder_) {
    startFailed_ = true;
    return false;
  }
  encoder_->setCallback([sender = sender_](const EncodedImage& image) {
    return sender->sendFrame(
        image.buffer, {.captureTimeNs = image.captureTimeMs * 1000000,
                       .keyFrame = image.frameType == VideoFrameType::key,
                       .width = image.encodedWidth,
                       .height = image.encodedHeight,
                       .encodeSeconds = (image.encodeFinishMs - image.encodeStartMs) / 1000.0});
  });
  const Rates rates = wantedRates();
  const VideoEncoderSettings settings{codec.name, width, height, rates.bitrateKbps,
                                      rates.framerate};
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (encoder_->startEncode(settings, cores) != kVideoCodecOK) {
    encoder_.reset();
    startFailed_ = true;
    return false;
  }
  appliedRates_.reset();
  keyFrameRequested_ = true;
  return true;
}

void DesktopVideoSendStream::releaseEncoder() {
  if (encoder_) encoder_->release();
  encoder_.reset();
  appliedRates_.reset();
}

void DesktopVideoSendStream::applyRates() {
  const Rates rates = wantedRates();
  if (appliedRates_ == rates) return;
  appliedRates_ = rates;
  encoder_->setRates(rates.bitrateKbps, rates.framerate);
}

void DesktopVideoSendStream::sendFrame(std::shared_ptr<const DesktopCapturePixelBuffer> buffer,
                                       std::int64_t timestampNs) {
  if (closed_ || !buffer) return;
  // Nothing to send until the peer has accepted a codec.
  const std::optional<webrtc::VideoCodec> codec = sender_->negotiatedCodec();
  if (!codec || !ensureEncoder(*codec, buffer->width(), buffer->height())) return;
  applyRates();
  const bool key = keyFrameRequested_.exchange(false);
  encoder_->encode({std::move(buffer), rtpTimestampOf(timestampNs), timestampNs},
                   {key ? VideoFrameType::key : VideoFrameType::delta});
}

void DesktopVideoSendStream::close() {
  closed_ = true;
  releaseEncoder();
  sender_->setCallbacks({});
}

}  // namespace hx
