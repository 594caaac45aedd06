#include "core/protocol/locked_use_status.h"

#include "core/codec/json_codec.h"

namespace hx {

Json LockedUseStatus::toJson() const {
  return JsonObjectWriter()
      .put("lock", lock)
      .put("phase", phase)
      .put("enabled", enabled)
      .put("deviceAuthorized", deviceAuthorized)
      .put("reason", reason)
      .take();
}

LockedUseStatus LockedUseStatus::fromJson(const Json& json) {
  JsonObjectReader r(json, "LockedUseStatus");
  return LockedUseStatus{
      .lock = r.required<DesktopLockState>("lock"),
      .phase = r.required<LockedUsePhase>("phase"),
      .enabled = r.required<bool>("enabled"),
      .deviceAuthorized = r.required<bool>("deviceAuthorized"),
      .reason = r.optional<std::string>("reason"),
  };
}

}  // namespace hx
