#include "core/protocol/unlock_binding.h"

#include "core/codec/json_codec.h"

namespace hx {

Json UnlockBinding::toJson() const {
  return JsonObjectWriter()
      .put("hostID", hostID)
      .put("deviceID", deviceID)
      .put("userID", userID)
      .put("loginSessionID", loginSessionID)
      .put("connectionID", connectionID)
      .put("requestID", requestID)
      .take();
}

UnlockBinding UnlockBinding::fromJson(const Json& json) {
  JsonObjectReader r(json, "UnlockBinding");
  return UnlockBinding{
      .hostID = r.required<std::string>("hostID"),
      .deviceID = r.required<std::string>("deviceID"),
      .userID = r.required<std::uint32_t>("userID"),
      .loginSessionID = r.required<std::uint32_t>("loginSessionID"),
      .connectionID = r.required<Uuid>("connectionID"),
      .requestID = r.required<Uuid>("requestID"),
  };
}

}  // namespace hx
