#include "host/codex/studio_turn_patch.h"

#include "core/codec/json_codec.h"

namespace hx {

Json StudioTurnPatch::toJson() const { return JsonObjectWriter().put("text", text).put("revision", revision).take(); }

StudioTurnPatch StudioTurnPatch::fromJson(const Json& json) {
  const JsonObjectReader r(json, "StudioTurnPatch");
  return StudioTurnPatch{.text = r.required<std::string>("text"), .revision = r.required<std::int64_t>("revision")};
}

}  // namespace hx
