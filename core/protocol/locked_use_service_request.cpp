#include "core/protocol/locked_use_service_request.h"

#include "core/codec/json_codec.h"

namespace hx {

Json LockedUseServiceRequest::toJson() const {
  return JsonObjectWriter()
      .put("operation", operation)
      .put("deviceID", deviceID)
      .put("key", key)
      .put("binding", binding)
      .put("proof", proof)
      .put("guardPID", guardPID)
      .put("windowIDs", windowIDs)
      .take();
}

LockedUseServiceRequest LockedUseServiceRequest::fromJson(const Json& json) {
  JsonObjectReader r(json, "LockedUseServiceRequest");
  return LockedUseServiceRequest{
      .operation = r.required<Operation>("operation"),
      .deviceID = r.optional<std::string>("deviceID"),
      .key = r.optional<Bytes>("key"),
      .binding = r.optional<UnlockBinding>("binding"),
      .proof = r.optional<UnlockProof>("proof"),
      .guardPID = r.optional<std::int32_t>("guardPID"),
      .windowIDs = r.optional<std::vector<std::uint32_t>>("windowIDs"),
  };
}

}  // namespace hx
