#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/video_quality.h"

namespace hx {

// How the host treats the desktop video on a direct (not relayed) path:
// whether to keep full resolution, and the design minimum bitrate (bit/s)
// toward which a DesktopDirectRateHold raises the sender's floor.
struct DesktopDirectMediaPolicy {
  bool holdResolution = false;
  std::optional<std::int64_t> minBitrateBps;

  // A relayed connection, or the data saver, imposes no minimum; the sharp
  // text mode still keeps full resolution there.
  static DesktopDirectMediaPolicy current(bool relay, DesktopExperienceMode experience,
                                          Quality quality, std::optional<VideoFrameRate> frameRate);

  friend bool operator==(const DesktopDirectMediaPolicy&,
                         const DesktopDirectMediaPolicy&) = default;
};

}  // namespace hx
