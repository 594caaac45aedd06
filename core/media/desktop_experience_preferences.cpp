#include "core/media/desktop_experience_preferences.h"

#include "core/codec/json_codec.h"

namespace hx {

Json DesktopExperiencePreferences::toJson() const {
  return JsonObjectWriter()
      .put("mode", mode)
      .put("quality", quality)
      .put("frameRate", frameRate)
      .put("compression", compression)
      .take();
}

DesktopExperiencePreferences DesktopExperiencePreferences::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopExperiencePreferences");
  return DesktopExperiencePreferences{
      .mode = r.required<DesktopExperienceMode>("mode"),
      .quality = r.optional<Quality>("quality"),
      .frameRate = r.optional<VideoFrameRate>("frameRate"),
      .compression = r.optional<VideoCompression>("compression"),
  };
}

}  // namespace hx
