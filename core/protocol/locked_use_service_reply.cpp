#include "core/protocol/locked_use_service_reply.h"

#include "core/codec/json_codec.h"

namespace hx {

Json LockedUseServiceReply::toJson() const {
  return JsonObjectWriter()
      .put("enabled", enabled)
      .put("authorizedDevices", authorizedDevices)
      .put("registeredKeys", registeredKeys)
      .put("challenge", challenge)
      .put("requiresLocalUnlock", requiresLocalUnlock)
      .put("permitConsumed", permitConsumed)
      .take();
}

LockedUseServiceReply LockedUseServiceReply::fromJson(const Json& json) {
  JsonObjectReader r(json, "LockedUseServiceReply");
  return LockedUseServiceReply{
      .enabled = r.required<bool>("enabled"),
      .authorizedDevices = r.required<std::map<std::string, Bytes>>("authorizedDevices"),
      .registeredKeys = r.required<std::map<std::string, Bytes>>("registeredKeys"),
      .challenge = r.optional<UnlockChallenge>("challenge"),
      .requiresLocalUnlock = r.required<bool>("requiresLocalUnlock"),
      .permitConsumed = r.required<bool>("permitConsumed"),
  };
}

}  // namespace hx
