#include "core/media/desktop_experience_policy.h"

namespace hx {

DesktopExperiencePolicy::Target DesktopExperiencePolicy::target(bool /*hot*/) {
  return Target{Quality::balanced, VideoFrameRate::standard, VideoCompression::automatic};
}

}  // namespace hx
