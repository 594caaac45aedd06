#include "core/media/desktop_direct_media_policy.h"

namespace hx {

DesktopDirectMediaPolicy DesktopDirectMediaPolicy::current(
    bool relay, DesktopExperienceMode experience, Quality quality,
    std::optional<VideoFrameRate> frameRate) {
  if (relay || experience == DesktopExperienceMode::economy) {
    return {experience == DesktopExperienceMode::text, std::nullopt};
  }
  return {true, directBitrateFloor(quality, frameRate)};
}

}  // namespace hx
