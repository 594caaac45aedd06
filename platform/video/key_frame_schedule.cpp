#include "platform/video/key_frame_schedule.h"

namespace hx::video {

const std::int64_t* propertyInteger(const PropertyValue& value) {
  return std::get_if<std::int64_t>(&value);
}

std::optional<double> propertyNumber(const PropertyValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

Status KeyFrameSchedule::apply(Property property, const PropertyValue& value) {
  switch (property) {
    case Property::maxKeyFrameInterval: {
      const auto* frames = propertyInteger(value);
      if (frames == nullptr || *frames < 0) return parameterError;
      maxInterval_ = *frames;
      return statusOK;
    }
    case Property::maxKeyFrameIntervalDuration: {
      const auto seconds = propertyNumber(value);
      if (!seconds || !(*seconds >= 0)) return parameterError;
      maxIntervalDuration_ = *seconds;
      return statusOK;
    }
    default:
      return propertyNotSupported;
  }
}

std::optional<PropertyValue> KeyFrameSchedule::copy(Property property) const {
  if (property == Property::maxKeyFrameInterval) return maxInterval_;
  if (property == Property::maxKeyFrameIntervalDuration) return maxIntervalDuration_;
  return std::nullopt;
}

bool KeyFrameSchedule::due(bool forced, Seconds at) const {
  return forced || !lastKeyAt_ || (maxInterval_ > 0 && picturesSinceKey_ >= maxInterval_) ||
         (maxIntervalDuration_ > 0 && (at - *lastKeyAt_).count() >= maxIntervalDuration_);
}

void KeyFrameSchedule::encoded(bool key, Seconds at) {
  if (key) {
    lastKeyAt_ = at;
    picturesSinceKey_ = 1;
  } else {
    ++picturesSinceKey_;
  }
}

}  // namespace hx::video
