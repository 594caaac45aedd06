#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"

namespace hx {

// One remote device: its identifier (lowercase hex SHA-256 of the public key),
// display name, hardware model when known, and P-256 public key (65-byte X9.63).
struct DeviceIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> hardwareModel;
  Bytes publicKey;

  Json toJson() const;
  static DeviceIdentity fromJson(const Json& json);
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// A fresh nonce that a device signs to prove it holds its key.
struct Challenge {
  Bytes nonce;
  std::int64_t version = 1;

  static Challenge withNonce(Bytes nonce) { return Challenge{std::move(nonce), 1}; }

  // The bytes a device signs: the handshake label, "<version>/<fingerprint>/<deviceID>/",
  // then the raw nonce.
  Bytes transcript(std::string_view fingerprint, std::string_view deviceID) const;

  Json toJson() const;
  static Challenge fromJson(const Json& json);
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// A device's answer to a challenge: its identity and the DER ECDSA signature
// over the transcript, with a one-time pairing token when it is not yet trusted.
struct Authentication {
  DeviceIdentity device;
  Bytes signature;
  std::optional<std::string> pairingToken;

  Json toJson() const;
  static Authentication fromJson(const Json& json);
  friend bool operator==(const Authentication&, const Authentication&) = default;
};

}  // namespace hx
