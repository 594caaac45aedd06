#include "core/media/desktop_video_adaptation.h"

namespace hx {

DesktopVideoAdaptation::DesktopVideoAdaptation(std::int64_t maxPixelEdge, std::int64_t fps,
                                               DesktopExperienceMode mode)
    : requested_{maxPixelEdge, fps}, mode_(mode), target_{maxPixelEdge, fps} {}

std::optional<AdaptiveVideoTarget> DesktopVideoAdaptation::observe(
    std::optional<double> /*encodeMS*/, std::optional<double> /*sendQueueMS*/,
    std::optional<std::string_view> /*limitation*/, MonotonicTime now, bool hot) {
  if (hot) {
    coolSince_.reset();
    if (target_.fps <= hotFPS) return std::nullopt;
    target_.fps = hotFPS;
    lastChange_ = now;
    return target_;
  }
  if (!coolSince_) coolSince_ = now;
  const bool calmSinceChange = !lastChange_ || now - *lastChange_ >= calmTime;
  if (target_.fps < requested_.fps && calmSinceChange && now - *coolSince_ >= calmTime) {
    target_ = requested_;
    lastChange_ = now;
    return target_;
  }
  return std::nullopt;
}

}  // namespace hx
