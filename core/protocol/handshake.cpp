#include "core/protocol/handshake.h"

#include "core/codec/json_codec.h"
#include "core/protocol/domain_labels.h"

namespace hx {

Json DeviceIdentity::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("name", name)
      .put("hardwareModel", hardwareModel)
      .put("publicKey", publicKey)
      .take();
}

DeviceIdentity DeviceIdentity::fromJson(const Json& json) {
  JsonObjectReader r(json, "DeviceIdentity");
  return DeviceIdentity{
      .id = r.required<std::string>("id"),
      .name = r.required<std::string>("name"),
      .hardwareModel = r.optional<std::string>("hardwareModel"),
      .publicKey = r.required<Bytes>("publicKey"),
  };
}

Bytes Challenge::transcript(std::string_view fingerprint, std::string_view deviceID) const {
  std::string text(DomainLabels::deviceAuthentication);
  text += std::to_string(version);
  text += '/';
  text += fingerprint;
  text += '/';
  text += deviceID;
  text += '/';
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

Json Challenge::toJson() const {
  return JsonObjectWriter().put("nonce", nonce).put("version", version).take();
}

Challenge Challenge::fromJson(const Json& json) {
  JsonObjectReader r(json, "Challenge");
  return Challenge{
      .nonce = r.required<Bytes>("nonce"),
      .version = r.required<std::int64_t>("version"),
  };
}

Json Authentication::toJson() const {
  return JsonObjectWriter()
      .put("device", device)
      .put("signature", signature)
      .put("pairingToken", pairingToken)
      .take();
}

Authentication Authentication::fromJson(const Json& json) {
  JsonObjectReader r(json, "Authentication");
  return Authentication{
      .device = r.required<DeviceIdentity>("device"),
      .signature = r.required<Bytes>("signature"),
      .pairingToken = r.optional<std::string>("pairingToken"),
  };
}

}  // namespace hx
