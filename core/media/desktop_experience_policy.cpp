#include "core/media/desktop_experience_policy.h"

namespace hx {

DesktopExperiencePolicy::Target DesktopExperiencePolicy::target(bool /*hot*/) {
  return Target{Quality::balanced, VideoFrameRate::standard, VideoCompression::automatic};
}

VideoCompression DesktopExperiencePolicy::fallback(VideoCompression compression,
                                                   DesktopFailureReason reason) {
  return reason == DesktopFailureReason::codec ? VideoCompression::compatible : compression;
}

}  // namespace hx
