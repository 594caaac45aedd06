#include "core/media/desktop_video_adaptation.h"

namespace hx {

DesktopVideoAdaptation::DesktopVideoAdaptation(std::int64_t maxPixelEdge, std::int64_t fps,
                                               DesktopExperienceMode mode)
    : requested{maxPixelEdge, fps}, mode(mode), target_{maxPixelEdge, fps} {}

std::optional<AdaptiveVideoTarget> DesktopVideoAdaptation::observe(
    std::optional<double> /*encodeMS*/, std::optional<double> /*sendQueueMS*/,
    std::optional<std::string_view> /*limitation*/, double now, bool hot) {
  if (hot) {
    coolSince.reset();
    if (target_.fps <= kHotFPS) return std::nullopt;
    target_.fps = kHotFPS;
    lastChange = now;
    return target_;
  }
  if (!coolSince) coolSince = now;
  if (target_.fps < requested.fps && now - lastChange >= kCalmSeconds &&
      now - *coolSince >= kCalmSeconds) {
    target_ = requested;
    lastChange = now;
    return target_;
  }
  return std::nullopt;
}

}  // namespace hx
