#pragma once

#include <optional>

#include "core/codec/json_fwd.h"
#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/video_quality.h"

namespace hx {

// What a viewer remembers for one host: the mode, and the user's explicit
// choices; an absent choice means the user made none.
struct DesktopExperiencePreferences {
  DesktopExperienceMode mode;
  std::optional<Quality> quality;
  std::optional<VideoFrameRate> frameRate;
  std::optional<VideoCompression> compression;

  Json toJson() const;
  static DesktopExperiencePreferences fromJson(const Json& json);
  friend bool operator==(const DesktopExperiencePreferences&,
                         const DesktopExperiencePreferences&) = default;
};

}  // namespace hx
