#include "core/protocol/privacy_guard_command.h"

#include "core/codec/json_codec.h"

namespace hx {

Json PrivacyGuardCommand::toJson() const { return JsonObjectWriter().put("action", action).take(); }

PrivacyGuardCommand PrivacyGuardCommand::fromJson(const Json& json) {
  JsonObjectReader r(json, "PrivacyGuardCommand");
  return PrivacyGuardCommand{.action = r.required<Action>("action")};
}

}  // namespace hx
