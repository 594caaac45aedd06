#include "core/trust/channel_hello.h"

#include <cmath>

#include "core/codec/canonical_json.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"

namespace hx {

bool ChannelHello::isEndpointName(std::string_view name) {
  return name == "desktop" || name == "chat" || name == "files";
}

Bytes ChannelHello::transcript() const {
  Json body = toJson();
  body.erase("pairingProof");
  body.erase("signature");
  const std::string canonical = canonicalJson(body);
  Bytes out(DomainLabels::channelHello.begin(), DomainLabels::channelHello.end());
  out.insert(out.end(), canonical.begin(), canonical.end());
  return out;
}

void ChannelHello::verify(const std::optional<Bytes>& expectedKey,
                          const std::optional<std::string>& pairingToken, WallTime now) const {
  auto refuse = [] { return ConnectionFault::untrustedDevice(); };
  if (version != currentVersion) throw refuse();
  if (sender != IdentityCrypto::fingerprint(publicKey)) throw refuse();
  // Written so that NaN fails too.
  if (!(std::fabs(now.unixSeconds() - static_cast<double>(timestamp)) < maxClockSkewSeconds)) {
    throw refuse();
  }
  if (!isEndpointName(senderEndpoint) || !isEndpointName(receiverEndpoint)) throw refuse();
  if (!signature) throw refuse();
  const auto key = crypto::P256PublicKey::parse(publicKey);
  if (!key) throw refuse();
  const Bytes signedBytes = transcript();
  if (!key->verify(signedBytes, *signature)) throw refuse();
  if (!crypto::isP256PublicKey(ephemeralKey)) throw refuse();

  if (expectedKey) {
    if (!crypto::constantTimeEqual(publicKey, *expectedKey)) throw refuse();
    return;
  }
  if (!pairingToken || !pairingProof ||
      !crypto::hmacSha256Valid(*pairingProof, bytesOf(*pairingToken), signedBytes)) {
    throw refuse();
  }
}

bool ChannelHello::provesPairingInvitation(const std::optional<std::string>& pairingToken,
                                           WallTime now) const {
  if (!pairingToken) return false;
  try {
    verify(std::nullopt, pairingToken, now);
    return true;
  } catch (const ConnectionFault&) {
    return false;
  }
}

Json ChannelHello::toJson() const {
  return JsonObjectWriter()
      .put("version", version)
      .put("session", session)
      .put("sender", sender)
      .put("receiver", receiver)
      .put("senderEndpoint", senderEndpoint)
      .put("receiverEndpoint", receiverEndpoint)
      .put("publicKey", publicKey)
      .put("ephemeralKey", ephemeralKey)
      .put("timestamp", timestamp)
      .put("replyTo", replyTo)
      .put("pairingProof", pairingProof)
      .put("signature", signature)
      .take();
}

ChannelHello ChannelHello::fromJson(const Json& json) {
  JsonObjectReader r(json, "ChannelHello");
  return ChannelHello{
      .version = r.required<std::int64_t>("version"),
      .session = r.required<Uuid>("session"),
      .sender = r.required<std::string>("sender"),
      .receiver = r.required<std::string>("receiver"),
      .senderEndpoint = r.required<std::string>("senderEndpoint"),
      .receiverEndpoint = r.required<std::string>("receiverEndpoint"),
      .publicKey = r.required<Bytes>("publicKey"),
      .ephemeralKey = r.required<Bytes>("ephemeralKey"),
      .timestamp = r.required<std::int64_t>("timestamp"),
      .replyTo = r.optional<Bytes>("replyTo"),
      .pairingProof = r.optional<Bytes>("pairingProof"),
      .signature = r.optional<Bytes>("signature"),
  };
}

}  // namespace hx
