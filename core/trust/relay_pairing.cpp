#include "core/trust/relay_pairing.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"

namespace hx {
namespace {

constexpr std::size_t minTokenBytes = 32;
constexpr std::size_t maxTokenBytes = 128;

bool isAcceptableService(const Url& url) {
  return url.scheme == "https" && url.host && !url.host->empty() && !url.user && !url.password &&
         !url.query && !url.fragment && url.decodedPath().find("..") == std::string::npos;
}

}  // namespace

RelayPairing RelayPairing::make(Url service, RelayDevice host, std::string token,
                                WallTime expiresAt) {
  return RelayPairing{.version = currentVersion,
                      .service = std::move(service),
                      .host = std::move(host),
                      .token = std::move(token),
                      .expiresAt = expiresAt};
}

void RelayPairing::validate(WallTime now) const {
  if (version != currentVersion) throw ConnectionFault::unsupportedVersion();
  if (!(expiresAt > now)) throw ConnectionFault::expiredPairing();
  const bool valid =
      isAcceptableService(service) && host.role == "host" && host.hostID == host.id &&
      host.id == IdentityCrypto::fingerprint(host.publicKey) && token.size() >= minTokenBytes &&
      token.size() <= maxTokenBytes && crypto::isP256PublicKey(host.publicKey);
  if (!valid) throw ConnectionFault::invalidMessage();
}

std::string RelayPairing::encoded() const {
  const std::string json = encodeJson(*this);
  const std::string body = base64UrlEncode(bytesOf(json));
  return std::string(linkPrefix) + body;
}

RelayPairing RelayPairing::decode(std::string_view link, WallTime now) {
  const std::string_view prefix = link.starts_with(linkPrefix) ? linkPrefix : legacyLinkPrefix;
  if (!link.starts_with(prefix) || link.size() > maxLinkBytes) {
    throw ConnectionFault::invalidMessage();
  }
  // Strict: white space, stray characters or an impossible length all fail.
  const auto json = base64UrlDecode(link.substr(prefix.size()));
  if (!json) throw ConnectionFault::invalidMessage();

  // A body that is not an invitation fails with the JSON decoder's own error,
  // whose text names the key: only the framing above is "Invalid message.".
  RelayPairing pairing = decodeJson<RelayPairing>(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  pairing.validate(now);
  return pairing;
}

std::string RelayPairing::enrollmentToken(std::string_view pairingToken) {
  std::string input(DomainLabels::enrolmentToken);
  input += pairingToken;
  return base64UrlEncode(crypto::sha256(bytesOf(input)));
}

Json RelayPairing::toJson() const {
  return JsonObjectWriter()
      .put("version", version)
      .putJson("service", service.text)
      .put("host", host)
      .put("token", token)
      .put("expiresAt", expiresAt)
      .take();
}

RelayPairing RelayPairing::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayPairing");
  const std::string serviceText = r.required<std::string>("service");
  auto service = Url::parse(serviceText);
  if (!service) throw DecodeError("RelayPairing.service: not a URL");
  return RelayPairing{
      .version = r.required<std::int64_t>("version"),
      .service = std::move(*service),
      .host = r.required<RelayDevice>("host"),
      .token = r.required<std::string>("token"),
      .expiresAt = r.required<WallTime>("expiresAt"),
  };
}

}  // namespace hx
