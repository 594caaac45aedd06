#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// What the host's encoder did over the last statistics interval: frame sizes
// and encode times of that interval, and counters since its session began.
struct DesktopEncoderSnapshot {
  std::int64_t generation = 0;
  std::optional<double> frameBytesP50;
  std::optional<double> frameBytesP95;
  std::optional<std::int64_t> frameBytesMax;
  std::optional<std::int64_t> keyframeBytesMax;
  std::int64_t keyframeCount = 0;
  std::optional<double> encodeMSP95;
  std::optional<double> encodeMSP99;
  std::int64_t encodedFrames = 0;
  std::optional<std::int64_t> distinctContentEncodedFrames;
  std::int64_t skippedBeforeEncode = 0;
  std::int64_t replacedBeforeEncode = 0;
  std::int64_t refinementSubmissions = 0;
  std::int64_t refinementEncodedFrames = 0;
  // The status the platform returned for each compression property the encoder set.
  std::map<std::string, std::int64_t> propertyStatus;

  Json toJson() const;
  static DesktopEncoderSnapshot fromJson(const Json& json);
  friend bool operator==(const DesktopEncoderSnapshot&, const DesktopEncoderSnapshot&) = default;
};

}  // namespace hx
