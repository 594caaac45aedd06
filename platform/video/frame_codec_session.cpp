#include "platform/video/frame_codec_session.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace hx::video {

FrameCodecSession::FrameCodecSession(const SessionInit& init, OutputCallback output, bool readsNV12)
    : init_(init), output_(std::move(output)), readsNV12_(readsNV12) {
  format_.width = init.width;
  format_.height = init.height;
}

Status FrameCodecSession::setProperty(Property property, const PropertyValue& value) {
  std::lock_guard guard(mutex_);
  return apply(property, value);
}

Status FrameCodecSession::setProperties(
    const std::vector<std::pair<Property, PropertyValue>>& values) {
  std::lock_guard guard(mutex_);
  for (const auto& [property, value] : values) {
    if (const Status status = apply(property, value); status != statusOK) return status;
  }
  return statusOK;
}

std::optional<PropertyValue> FrameCodecSession::copyProperty(Property property) const {
  std::lock_guard guard(mutex_);
  switch (property) {
    case Property::realTime:
      return realTime_;
    case Property::allowFrameReordering:
    case Property::usingHardwareAcceleratedVideoEncoder:
      return false;
    case Property::maxKeyFrameInterval:
    case Property::maxKeyFrameIntervalDuration:
      return keyFrames_.copy(property);
    case Property::expectedFrameRate:
      return expectedFrameRate_;
    case Property::averageBitRate:
      return bitRate_;
    case Property::maxFrameDelayCount:
      return maxFrameDelayCount_;
    case Property::profileLevel:
    case Property::minAllowedFrameQP:
    case Property::dataRateLimits:
      return std::nullopt;
  }
  return std::nullopt;
}

Status FrameCodecSession::apply(Property property, const PropertyValue& value) {
  if (invalid_) return invalidSession;
  switch (property) {
    case Property::realTime:
      if (!std::holds_alternative<bool>(value)) return parameterError;
      realTime_ = std::get<bool>(value);
      return statusOK;
    case Property::allowFrameReordering:
      if (!std::holds_alternative<bool>(value)) return parameterError;
      return std::get<bool>(value) ? propertyNotSupported : statusOK;
    case Property::maxKeyFrameInterval:
    case Property::maxKeyFrameIntervalDuration:
      return keyFrames_.apply(property, value);
    case Property::expectedFrameRate: {
      const auto* fps = propertyInteger(value);
      if (fps == nullptr || *fps < 0) return parameterError;
      rateChanged_ = rateChanged_ || *fps != expectedFrameRate_;
      expectedFrameRate_ = *fps;
      return statusOK;
    }
    case Property::averageBitRate: {
      const auto* bits = propertyInteger(value);
      if (bits == nullptr || *bits <= 0) return parameterError;
      rateChanged_ = rateChanged_ || *bits != bitRate_;
      bitRate_ = *bits;
      return statusOK;
    }
    case Property::maxFrameDelayCount: {
      // Output never waits for a later picture, which every count allows.
      const auto* frames = propertyInteger(value);
      if (frames == nullptr || *frames < 0) return parameterError;
      maxFrameDelayCount_ = *frames;
      return statusOK;
    }
    // One profile per codec (VP9 profile 0, AV1 Main), and rate control is
    // the library's own: no per-picture floor, no windows.
    case Property::profileLevel:
    case Property::minAllowedFrameQP:
    case Property::dataRateLimits:
    case Property::usingHardwareAcceleratedVideoEncoder:
      return propertyNotSupported;
  }
  return propertyNotSupported;
}

FrameCodecSession::Rates FrameCodecSession::rates() const {
  return {bitRate_, expectedFrameRate_ > 0 ? static_cast<int>(expectedFrameRate_) : 60};
}

Status FrameCodecSession::open() {
  if (invalid_) return invalidSession;
  if (open_) return statusOK;
  if (!openEncoder(rates())) return encoderMalfunction;
  open_ = true;
  rateChanged_ = false;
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
  if (rateChanged_) {
    rateChanged_ = false;
    // A refusal keeps the rates the library had; the next change tries again.
    changeRates(current);
  }
  PlanarPicture planes;
  if (!prepare(*picture, planes) || (planes.nv12 && !readsNV12_ && !toI420(planes)))
    return parameterError;
  const Seconds at = std::chrono::duration_cast<Seconds>(nanoseconds(presentationTimeNs));
  const bool key = keyFrames_.due(properties.forceKeyFrame, at);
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
  if (!out.data.empty()) keyFrames_.encoded(out.key, at);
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

bool FrameCodecSession::prepare(const PixelBuffer& picture, PlanarPicture& planes) {
  const int width = picture.width();
  const int height = picture.height();
  const bool sameSize = width == init_.width && height == init_.height;
  const auto planeOf = [&](int index) { return picture.plane(index).data(); };
  const int chromaWidth = (init_.width + 1) / 2;
  const int chromaHeight = (init_.height + 1) / 2;
  const std::size_t luma = std::size_t(init_.width) * init_.height;
  planes.width = init_.width;
  planes.height = init_.height;
  // NV12 scratch at the session's size.
  const auto useScratch = [&] {
    scratch_.resize(luma + std::size_t(chromaWidth) * chromaHeight * 2);
    planes.nv12 = true;
    planes.plane[0] = scratch_.data();
    planes.stride[0] = init_.width;
    planes.plane[1] = scratch_.data() + luma;
    planes.stride[1] = chromaWidth * 2;
  };
  switch (picture.format()) {
    case PixelBuffer::Format::nv12:
      if (picture.planeCount() < 2) return false;
      if (sameSize) {
        planes.nv12 = true;
        for (int i = 0; i < 2; ++i) {
          planes.plane[i] = planeOf(i);
          planes.stride[i] = picture.stride(i);
        }
        return true;
      }
      useScratch();
      return libyuv::NV12Scale(planeOf(0), picture.stride(0), planeOf(1), picture.stride(1), width,
                               height, scratch_.data(), planes.stride[0], scratch_.data() + luma,
                               planes.stride[1], init_.width, init_.height,
                               libyuv::kFilterBox) == 0;
    case PixelBuffer::Format::i420: {
      if (picture.planeCount() < 3) return false;
      planes.nv12 = false;
      if (sameSize) {
        for (int i = 0; i < 3; ++i) {
          planes.plane[i] = planeOf(i);
          planes.stride[i] = picture.stride(i);
        }
        return true;
      }
      scratch_.resize(luma + std::size_t(chromaWidth) * chromaHeight * 2);
      std::uint8_t* y = scratch_.data();
      std::uint8_t* u = y + luma;
      std::uint8_t* v = u + std::size_t(chromaWidth) * chromaHeight;
      planes.plane[0] = y;
      planes.plane[1] = u;
      planes.plane[2] = v;
      planes.stride[0] = init_.width;
      planes.stride[1] = planes.stride[2] = chromaWidth;
      return libyuv::I420Scale(planeOf(0), picture.stride(0), planeOf(1), picture.stride(1),
                               planeOf(2), picture.stride(2), width, height, y, init_.width, u,
                               chromaWidth, v, chromaWidth, init_.width, init_.height,
                               libyuv::kFilterBox) == 0;
    }
    case PixelBuffer::Format::bgra: {
      if (picture.planeCount() < 1) return false;
      useScratch();
      std::uint8_t* y = scratch_.data();
      std::uint8_t* uv = y + luma;
      if (sameSize) {
        return libyuv::ARGBToNV12(planeOf(0), picture.stride(0), y, planes.stride[0], uv,
                                  planes.stride[1], width, height) == 0;
      }
      const int sourceChromaWidth = (width + 1) / 2;
      const std::size_t sourceLuma = std::size_t(width) * height;
      converted_.resize(sourceLuma + std::size_t(sourceChromaWidth) * ((height + 1) / 2) * 2);
      std::uint8_t* sy = converted_.data();
      std::uint8_t* suv = sy + sourceLuma;
      return libyuv::ARGBToNV12(planeOf(0), picture.stride(0), sy, width, suv,
                                sourceChromaWidth * 2, width, height) == 0 &&
             libyuv::NV12Scale(sy, width, suv, sourceChromaWidth * 2, width, height, y,
                               planes.stride[0], uv, planes.stride[1], init_.width, init_.height,
                               libyuv::kFilterBox) == 0;
    }
  }
  return false;
}

}  // namespace hx::video
