#include "core/trust/relay_device.h"

#include "core/codec/json_codec.h"
#include "core/trust/identity_crypto.h"

namespace hx {

RelayDevice RelayDevice::make(std::string name, Bytes publicKey,
                              std::optional<std::string> hostID) {
  RelayDevice device;
  device.id = IdentityCrypto::fingerprint(publicKey);
  device.name = std::move(name);
  device.publicKey = std::move(publicKey);
  device.role = hostID ? "client" : "host";
  device.hostID = hostID ? std::move(*hostID) : device.id;
  return device;
}

Json RelayDevice::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("name", name)
      .put("hardwareModel", hardwareModel)
      .put("publicKey", publicKey)
      .put("hostID", hostID)
      .put("role", role)
      .take();
}

RelayDevice RelayDevice::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayDevice");
  return RelayDevice{
      .id = r.required<std::string>("id"),
      .name = r.required<std::string>("name"),
      .hardwareModel = r.optional<std::string>("hardwareModel"),
      .publicKey = r.required<Bytes>("publicKey"),
      .hostID = r.required<std::string>("hostID"),
      .role = r.required<std::string>("role"),
  };
}

}  // namespace hx
