#include "core/protocol/privacy_guard_configuration.h"

#include "core/codec/json_codec.h"

namespace hx {

Json PrivacyGuardConfiguration::toJson() const {
  return JsonObjectWriter()
      .put("binding", binding)
      .put("hostPID", hostPID)
      .put("eventMarker", eventMarker)
      .take();
}

PrivacyGuardConfiguration PrivacyGuardConfiguration::fromJson(const Json& json) {
  JsonObjectReader r(json, "PrivacyGuardConfiguration");
  return PrivacyGuardConfiguration{
      .binding = r.required<UnlockBinding>("binding"),
      .hostPID = r.required<std::int32_t>("hostPID"),
      .eventMarker = r.required<std::int64_t>("eventMarker"),
  };
}

}  // namespace hx
