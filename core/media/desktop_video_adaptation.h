#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/base/time.h"
#include "core/protocol/desktop_experience_mode.h"

namespace hx {

// The size and rate of the video a viewer asks the host for.
struct AdaptiveVideoTarget {
  std::int64_t maxPixelEdge = 0;  // pixels of the longer edge
  std::int64_t fps = 0;

  friend bool operator==(const AdaptiveVideoTarget&, const AdaptiveVideoTarget&) = default;
};

// The viewer's rule for a device that runs hot: the frame rate drops to 30 at
// once while it does, and the requested target comes back only after 15 s of
// calm and 15 s since the last change, so a device hovering at its limit does
// not flip the stream every few seconds. `now` is on the caller's one
// monotonic clock.
class DesktopVideoAdaptation {
 public:
  static constexpr std::int64_t hotFPS = 30;
  static constexpr std::chrono::seconds calmTime{15};

  DesktopVideoAdaptation(std::int64_t maxPixelEdge, std::int64_t fps, DesktopExperienceMode mode);

  const AdaptiveVideoTarget& target() const { return target_; }

  // One reading of the send path. Only `now` and `hot` decide for now; the
  // encoder and queue figures are taken so callers hand over a whole sample.
  // Returns the new target when it changed.
  std::optional<AdaptiveVideoTarget> observe(std::optional<double> encodeMS,
                                             std::optional<double> sendQueueMS,
                                             std::optional<std::string_view> limitation,
                                             MonotonicTime now, bool hot);

  const AdaptiveVideoTarget& requested() const { return requested_; }
  // Kept with the adaptation; the rule does not depend on it.
  DesktopExperienceMode mode() const { return mode_; }
  const std::optional<MonotonicTime>& coolSince() const { return coolSince_; }
  // Nothing before the first change.
  const std::optional<MonotonicTime>& lastChange() const { return lastChange_; }

 private:
  AdaptiveVideoTarget requested_;
  DesktopExperienceMode mode_;
  std::optional<MonotonicTime> coolSince_;
  std::optional<MonotonicTime> lastChange_;
  AdaptiveVideoTarget target_;
};

}  // namespace hx
