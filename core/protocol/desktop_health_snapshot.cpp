#include "core/protocol/desktop_health_snapshot.h"

#include "core/codec/json_codec.h"

namespace hx {

Json DesktopHealthSnapshot::toJson() const {
  return JsonObjectWriter()
      .put("captureFrames", captureFrames)
      .put("sentFrames", sentFrames)
      .put("captureIdle", captureIdle)
      .put("failure", failure)
      .take();
}

DesktopHealthSnapshot DesktopHealthSnapshot::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopHealthSnapshot");
  return DesktopHealthSnapshot{
      .captureFrames = r.required<std::int64_t>("captureFrames"),
      .sentFrames = r.required<std::int64_t>("sentFrames"),
      .captureIdle = r.required<bool>("captureIdle"),
      .failure = r.optional<DesktopFailureReason>("failure"),
  };
}

}  // namespace hx
