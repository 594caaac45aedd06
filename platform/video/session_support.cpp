#include "platform/video/session_support.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>

#include "core/base/big_endian.h"

namespace hx::video {

Status SessionProperties::apply(Property property, const PropertyValue& value) {
  switch (property) {
    case Property::realTime:
      if (!std::holds_alternative<bool>(value)) return parameterError;
      realTime = std::get<bool>(value);
      return statusOK;
    case Property::allowFrameReordering:
      if (!std::holds_alternative<bool>(value)) return parameterError;
      return std::get<bool>(value) ? propertyNotSupported : statusOK;
    case Property::maxKeyFrameInterval:
    case Property::maxKeyFrameIntervalDuration:
      return keyFrames.apply(property, value);
    case Property::expectedFrameRate: {
      const auto* fps = propertyInteger(value);
      if (fps == nullptr || *fps < 0) return parameterError;
      rateChanged = rateChanged || *fps != expectedFrameRate;
      expectedFrameRate = *fps;
      return statusOK;
    }
    case Property::averageBitRate: {
      const auto* bits = propertyInteger(value);
      if (bits == nullptr || *bits <= 0) return parameterError;
      rateChanged = rateChanged || *bits != bitRate;
      bitRate = *bits;
      return statusOK;
    }
    case Property::maxFrameDelayCount: {
      // Output never waits for a later picture, which every count allows.
      const auto* frames = propertyInteger(value);
      if (frames == nullptr || *frames < 0) return parameterError;
      maxFrameDelayCount = *frames;
      return statusOK;
    }
    default:
      return propertyNotSupported;
  }
}

std::optional<PropertyValue> SessionProperties::copy(Property property) const {
  switch (property) {
    case Property::realTime:
      return realTime;
    case Property::allowFrameReordering:
    case Property::usingHardwareAcceleratedVideoEncoder:
      return false;
    case Property::maxKeyFrameInterval:
    case Property::maxKeyFrameIntervalDuration:
      return keyFrames.copy(property);
    case Property::expectedFrameRate:
      return expectedFrameRate;
    case Property::averageBitRate:
      return bitRate;
    case Property::maxFrameDelayCount:
      return maxFrameDelayCount;
    default:
      return std::nullopt;
  }
}

Status PropertySession::setProperty(Property property, const PropertyValue& value) {
  std::lock_guard guard(mutex_);
  return apply(property, value);
}

Status PropertySession::setProperties(
    const std::vector<std::pair<Property, PropertyValue>>& values) {
  std::lock_guard guard(mutex_);
  for (const auto& [property, value] : values) {
    if (const Status status = apply(property, value); status != statusOK) return status;
  }
  return statusOK;
}

std::optional<PropertyValue> PropertySession::copyProperty(Property property) const {
  std::lock_guard guard(mutex_);
  return copy(property);
}

int kilobitsPerSecond(std::int64_t bitsPerSecond) {
  return static_cast<int>(
      std::clamp<std::int64_t>((bitsPerSecond + 500) / 1000, 1, std::int64_t{1} << 30));
}

void appendLengthPrefixed(Bytes& sample, ByteView unit) {
  appendBigEndian(sample, static_cast<std::uint32_t>(unit.size()));
  sample.insert(sample.end(), unit.begin(), unit.end());
}

bool PlanarPictures::prepare(const PixelBuffer& picture, PlanarPicture& planes) {
  const int width = picture.width();
  const int height = picture.height();
  const bool sameSize = width == width_ && height == height_;
  const auto planeOf = [&](int index) { return picture.plane(index).data(); };
  const int chromaWidth = (width_ + 1) / 2;
  const int chromaHeight = (height_ + 1) / 2;
  const std::size_t luma = std::size_t(width_) * height_;
  planes.width = width_;
  planes.height = height_;
  // NV12 scratch at the session's size.
  const auto useScratch = [&] {
    scratch_.resize(luma + std::size_t(chromaWidth) * chromaHeight * 2);
    planes.nv12 = true;
    planes.plane[0] = scratch_.data();
    planes.stride[0] = width_;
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
                               planes.stride[1], width_, height_, libyuv::kFilterBox) == 0;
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
      planes.stride[0] = width_;
      planes.stride[1] = planes.stride[2] = chromaWidth;
      return libyuv::I420Scale(planeOf(0), picture.stride(0), planeOf(1), picture.stride(1),
                               planeOf(2), picture.stride(2), width, height, y, width_, u,
                               chromaWidth, v, chromaWidth, width_, height_,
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
                               planes.stride[0], uv, planes.stride[1], width_, height_,
                               libyuv::kFilterBox) == 0;
    }
  }
  return false;
}

}  // namespace hx::video
