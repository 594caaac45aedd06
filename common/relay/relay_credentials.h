#pragma once

#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/codec/url.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_device.h"

namespace hx {

// One endpoint's identity towards the relay service: where the service is,
// the device record it signs in with, and the signing key behind it. Kept in
// the sealed credential vault; never logged.
struct RelayCredentials {
  Url service;  // HTTPS base address of the relay service
  RelayDevice device;
  Bytes privateKey;  // 32-byte P-256 scalar
  // A client's paired host: the key its relay sessions expect from the host.
  std::optional<Bytes> hostPublicKey;
  // Sent as `token` with every sign-in until the relay first answers "ready".
  std::optional<std::string> enrollment;
  // A client's pairing token, proved by its first greeting to the host.
  std::optional<std::string> pairingSecret;

  // Throws crypto::CryptoError when privateKey is not a valid scalar.
  crypto::P256PrivateKey signingKey() const;

  Json toJson() const;
  static RelayCredentials fromJson(const Json& json);
  friend bool operator==(const RelayCredentials&, const RelayCredentials&) = default;
};

}  // namespace hx
