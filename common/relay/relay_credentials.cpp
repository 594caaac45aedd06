#include "common/relay/relay_credentials.h"

#include "core/codec/json_codec.h"

namespace hx {

crypto::P256PrivateKey RelayCredentials::signingKey() const {
  return crypto::P256PrivateKey::fromRaw(privateKey);
}

Json RelayCredentials::toJson() const {
  return JsonObjectWriter()
      .putJson("service", service.text)
      .put("device", device)
      .put("privateKey", privateKey)
      .put("hostPublicKey", hostPublicKey)
      .put("enrollment", enrollment)
      .put("pairingSecret", pairingSecret)
      .take();
}

RelayCredentials RelayCredentials::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayCredentials");
  const std::string serviceText = r.required<std::string>("service");
  auto service = Url::parse(serviceText);
  if (!service || service->scheme.empty()) {
    throw DecodeError("RelayCredentials: \"service\" is not an absolute address");
  }
  return RelayCredentials{
      .service = std::move(*service),
      .device = r.required<RelayDevice>("device"),
      .privateKey = r.required<Bytes>("privateKey"),
      .hostPublicKey = r.optional<Bytes>("hostPublicKey"),
      .enrollment = r.optional<std::string>("enrollment"),
      .pairingSecret = r.optional<std::string>("pairingSecret"),
  };
}

}  // namespace hx
