#include "core/protocol/key_modifiers.h"

#include "core/codec/json_codec.h"

namespace hx {

Json KeyModifiers::toJson() const { return Json(rawValue); }

KeyModifiers KeyModifiers::fromJson(const Json& json) {
  return {Codec<std::uint64_t>::decode(json)};
}

}  // namespace hx
