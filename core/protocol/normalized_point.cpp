#include "core/protocol/normalized_point.h"

#include "core/codec/json_codec.h"

namespace hx {

bool NormalizedPoint::isValid() const {
  // Written so that NaN fails every comparison and lands outside.
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

Json NormalizedPoint::toJson() const { return JsonObjectWriter().put("x", x).put("y", y).take(); }

NormalizedPoint NormalizedPoint::fromJson(const Json& json) {
  JsonObjectReader r(json, "NormalizedPoint");
  return NormalizedPoint{.x = r.required<double>("x"), .y = r.required<double>("y")};
}

}  // namespace hx
