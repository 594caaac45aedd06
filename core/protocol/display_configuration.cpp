#include "core/protocol/display_configuration.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {

void DisplayConfiguration::validate() const {
  const bool widthOk = logicalWidth >= 640 && logicalWidth <= 2048;
  const bool heightOk = logicalHeight >= 480 && logicalHeight <= 1536;
  if (!widthOk || !heightOk) throw ConnectionFault::invalidMessage();
}

Json DisplayConfiguration::toJson() const {
  return JsonObjectWriter()
      .put("logicalWidth", logicalWidth)
      .put("logicalHeight", logicalHeight)
      .put("hiDPI", hiDPI)
      .put("quality", quality)
      .put("frameRate", frameRate)
      .take();
}

DisplayConfiguration DisplayConfiguration::fromJson(const Json& json) {
  JsonObjectReader r(json, "DisplayConfiguration");
  return DisplayConfiguration{
      .logicalWidth = r.required<std::int64_t>("logicalWidth"),
      .logicalHeight = r.required<std::int64_t>("logicalHeight"),
      .hiDPI = r.required<bool>("hiDPI"),
      .quality = r.required<Quality>("quality"),
      .frameRate = r.optional<VideoFrameRate>("frameRate"),
  };
}

}  // namespace hx
