#include "platform/video/frame_codec_session.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace hx::video {

FrameCodecSession::FrameCodecSession(const SessionInit& init, OutputCallback output, bool readsNV12)
    : init_(init),
      output_(std::move(output)),
      readsNV12_(readsNV12),
      pictures_(init.width, init.height) {
  format_.width = init.width;
  format_.height = init.height;
}

std::optional<PropertyValue> FrameCodecSession::copy(Property property) const {
  return properties_.copy(property);
}

Status FrameCodecSession::apply(Property property, const PropertyValue& value) {
  if (invalid_) return invalidSession;
  // One profile per codec (VP9 profile 0, AV1 Main), and rate control is
  // the library's own: no per-picture floor, no windows.
  return properties_.apply(property, value);
}

FrameCodecSession::Rates FrameCodecSession::rates() const {
  return {properties_.bitRate,
          properties_.expectedFrameRate > 0 ? static_cast<int>(properties_.expectedFrameRate) : 60};
}

Status FrameCodecSession::open() {
  if (invalid_) return invalidSession;
  if (open_) return statusOK;
  if (!openEncoder(rates())) return encoderMalfunction;
  open_ = true;
  properties_.rateChanged = false;
  return statusOK;
}

Status FrameCodecSession::prepareToEncodeFrames() {
  std::lock_guard encoding(encodeMutex_);
  std::lock_guard guard(mutex_);
  return open();
}

Status FrameCodecSession::encodeFrame(std::shared_ptr<const PixelBuffer> picture,
                                      std::int64_t presentationTimeNs, Seconds duration,
                                      const FrameProperties& properties, FrameReference frame) {
  std::lock_guard encoding(encodeMutex_);
  std::unique_lock guard(mutex_);
  if (invalid_) return invalidSession;
  if (!picture || picture->width() <= 0 || picture->height() <= 0) return parameterError;
  if (const Status status = open(); status != statusOK) return status;
  const Rates current = rates();
  if (properties_.rateChanged) {
    properties_.rateChanged = false;
    // A refusal keeps the rates the library had; the next change tries again.
    changeRates(current);
  }
  PlanarPicture planes;
  if (!pictures_.prepare(*picture, planes) || (planes.nv12 && !readsNV12_ && !toI420(planes)))
    return parameterError;
  const Seconds at = std::chrono::duration_cast<Seconds>(nanoseconds(presentationTimeNs));
  const bool key = properties_.keyFrames.due(properties.forceKeyFrame, at);
  guard.unlock();

  // The libraries want timestamps that only grow.
  const std::int64_t ptsUs = std::max(presentationTimeNs / 1000, lastPtsUs_ + 1);
  lastPtsUs_ = ptsUs;
  const std::int64_t durationUs = duration.count() > 0 ? std::llround(duration.count() * 1e6)
                                                       : 1000000 / current.framesPerSecond;
  Compressed out;
  const Status status =
      encodePicture(planes, ptsUs, std::max<std::int64_t>(1, durationUs), key, out);
  if (status != statusOK) {
    output_(frame, status, 0, nullptr);
    return status;
  }
  guard.lock();
  if (!out.data.empty()) properties_.keyFrames.encoded(out.key, at);
  guard.unlock();
  if (out.data.empty()) {
    output_(frame, statusOK, infoFrameDropped, nullptr);
    return statusOK;
  }
  EncodedSample sample;
  sample.data = out.data;
  if (!out.key) sample.notSync = true;
  sample.format = &format_;
  output_(frame, statusOK, 0, &sample);
  return statusOK;
}

Status FrameCodecSession::completeFrames() {
  std::lock_guard encoding(encodeMutex_);
  std::lock_guard guard(mutex_);
  // Every picture came out of the call that put it in.
  return invalid_ ? invalidSession : statusOK;
}

void FrameCodecSession::invalidate() {
  std::lock_guard encoding(encodeMutex_);
  std::lock_guard guard(mutex_);
  if (invalid_) return;
  invalid_ = true;
  if (open_) closeEncoder();
  open_ = false;
}

bool FrameCodecSession::toI420(PlanarPicture& planes) {
  const int chromaWidth = (planes.width + 1) / 2;
  const std::size_t luma = std::size_t(planes.width) * planes.height;
  const std::size_t chroma = std::size_t(chromaWidth) * ((planes.height + 1) / 2);
  planar_.resize(luma + 2 * chroma);
  std::uint8_t* y = planar_.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  if (libyuv::NV12ToI420(planes.plane[0], planes.stride[0], planes.plane[1], planes.stride[1], y,
                         planes.width, u, chromaWidth, v, chromaWidth, planes.width,
                         planes.height) != 0) {
    return false;
  }
  planes = {
      false, planes.width, planes.height, {y, u, v}, {planes.width, chromaWidth, chromaWidth}};
  return true;
}

}  // namespace hx::video
