#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/video_quality.h"

namespace hx {

// The logical display a device asks for: size in points, density, preset and
// an optional explicit frame rate (absent means the preset's own).
struct DisplayConfiguration {
  std::int64_t logicalWidth = 0;
  std::int64_t logicalHeight = 0;
  bool hiDPI = false;
  Quality quality = Quality::balanced;
  std::optional<VideoFrameRate> frameRate;

  // Throws ConnectionFault::invalidMessage unless 640 <= width <= 2048 and
  // 480 <= height <= 1536.
  void validate() const;

  Json toJson() const;
  static DisplayConfiguration fromJson(const Json& json);
  friend bool operator==(const DisplayConfiguration&, const DisplayConfiguration&) = default;
};

}  // namespace hx
