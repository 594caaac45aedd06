#pragma once

// What the compression sessions share of their properties: reading a
// property's value as an integer or a number, and the schedule of key frames
// the session decides itself (a picture asked to be one, the first picture,
// and the maximum intervals in pictures and in seconds).

#include <cstdint>
#include <optional>

#include "core/base/time.h"
#include "platform/video/compression_session.h"

namespace hx::video {

const std::int64_t* propertyInteger(const PropertyValue& value);
std::optional<double> propertyNumber(const PropertyValue& value);

class KeyFrameSchedule {
 public:
  // maxKeyFrameInterval and maxKeyFrameIntervalDuration; propertyNotSupported
  // for any other property.
  Status apply(Property property, const PropertyValue& value);
  std::optional<PropertyValue> copy(Property property) const;

  // Whether the picture shown at `at` is to be a key frame.
  bool due(bool forced, Seconds at) const;
  // A picture shown at `at` came out, a key frame or not.
  void encoded(bool key, Seconds at);

 private:
  std::int64_t maxInterval_ = 0;   // pictures; 0: no limit
  double maxIntervalDuration_ = 0;  // seconds; 0: no limit
  std::optional<Seconds> lastKeyAt_;
  std::int64_t picturesSinceKey_ = 0;
};

}  // namespace hx::video
