#include "core/protocol/unlock_challenge.h"

#include "core/codec/canonical_json.h"
#include "core/codec/json_codec.h"
#include "core/protocol/domain_labels.h"

namespace hx {

Bytes UnlockChallenge::signingData() const {
  // Built as a plain object: canonicalJson puts the keys in byte order, which
  // is the signed order (connectionID, deviceID, hostID, loginSessionID,
  // requestID, userID; then binding, expiresAt, nonce).
  Json signedBinding = Json::object();
  signedBinding["connectionID"] = binding.connectionID.toString();
  signedBinding["deviceID"] = binding.deviceID;
  signedBinding["hostID"] = binding.hostID;
  signedBinding["loginSessionID"] = binding.loginSessionID;
  signedBinding["requestID"] = binding.requestID.toString();
  signedBinding["userID"] = binding.userID;
  Json body = Json::object();
  body["binding"] = std::move(signedBinding);
  body["expiresAt"] = Codec<double>::encode(expiresAt.unixMilliseconds());
  body["nonce"] = base64Encode(nonce);

  const std::string text = canonicalJson(body);
  Bytes out(DomainLabels::unlockChallenge.begin(), DomainLabels::unlockChallenge.end());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Json UnlockChallenge::toJson() const {
  return JsonObjectWriter()
      .put("binding", binding)
      .put("nonce", nonce)
      .put("expiresAt", expiresAt)
      .take();
}

UnlockChallenge UnlockChallenge::fromJson(const Json& json) {
  JsonObjectReader r(json, "UnlockChallenge");
  return UnlockChallenge{
      .binding = r.required<UnlockBinding>("binding"),
      .nonce = r.required<Bytes>("nonce"),
      .expiresAt = r.required<WallTime>("expiresAt"),
  };
}

}  // namespace hx
