#include "core/protocol/privacy_guard_report.h"

#include "core/codec/json_codec.h"

namespace hx {

Json PrivacyGuardReport::toJson() const {
  return JsonObjectWriter().put("event", event).put("windows", windows).put("reason", reason).take();
}

PrivacyGuardReport PrivacyGuardReport::fromJson(const Json& json) {
  JsonObjectReader r(json, "PrivacyGuardReport");
  return PrivacyGuardReport{
      .event = r.required<Event>("event"),
      .windows = r.required<std::vector<std::uint32_t>>("windows"),
      .reason = r.optional<std::string>("reason"),
  };
}

}  // namespace hx
