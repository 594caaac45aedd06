#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// The signed greeting each end of a sealed channel sends once: the initiator
// in a "hello" envelope, the responder in "helloReply". SecureRelayChannel
// builds and signs greetings; this type holds the record, its transcript and
// its verification.
struct ChannelHello {
  static constexpr std::int64_t currentVersion = 2;
  // How far a greeting's timestamp may lie from the verifier's clock, either way.
  static constexpr double maxClockSkewSeconds = 120;

  std::int64_t version = currentVersion;
  Uuid session;
  std::string sender;    // lower-case hex SHA-256 of publicKey
  std::string receiver;  // the addressed device's identifier
  std::string senderEndpoint;
  std::string receiverEndpoint;
  Bytes publicKey;                    // 65-byte X9.63 long-term signing key
  Bytes ephemeralKey;                 // 65-byte X9.63 key-agreement key for this channel only
  std::int64_t timestamp = 0;         // whole seconds since 1970-01-01 UTC
  std::optional<Bytes> replyTo;       // responder only: SHA-256 of the answered transcript
  std::optional<Bytes> pairingProof;  // HMAC-SHA256 of the transcript under a pairing token
  std::optional<Bytes> signature;     // DER ECDSA P-256 over the transcript

  // The channel label followed by the canonical JSON of every field but
  // pairingProof and signature, so adding either never changes what is signed.
  Bytes transcript() const;

  // Throws ConnectionFault::untrustedDevice unless the greeting is well formed,
  // fresh against `now`, signed by its own key, and either from `expectedKey`
  // or, when no key is expected, proven with `pairingToken`.
  void verify(const std::optional<Bytes>& expectedKey,
              const std::optional<std::string>& pairingToken, WallTime now) const;
  // Whether the greeting passes verification through the pairing token alone.
  bool provesPairingInvitation(const std::optional<std::string>& pairingToken, WallTime now) const;

  // The only endpoint names a greeting may carry.
  static bool isEndpointName(std::string_view name);

  Json toJson() const;
  static ChannelHello fromJson(const Json& json);
  friend bool operator==(const ChannelHello&, const ChannelHello&) = default;
};

}  // namespace hx
