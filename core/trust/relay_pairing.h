#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "core/codec/url.h"
#include "core/trust/relay_device.h"

namespace hx {

// A host's invitation to pair: the relay service's address, the host's own
// record, a secret pairing token and an expiry. Handed out as a link
// "halvix://v2/<unpadded base64url of the JSON>".
struct RelayPairing {
  static constexpr std::int64_t currentVersion = 2;
  static constexpr std::string_view linkPrefix = "halvix://v2/";
  // Links of the earlier name, still accepted when reading.
  static constexpr std::string_view legacyLinkPrefix = "tessary://v2/";
  static constexpr std::size_t maxLinkBytes = 8191;

  std::int64_t version = currentVersion;
  Url service;  // HTTPS base address of the relay service
  RelayDevice host;
  std::string token;
  WallTime expiresAt;

  static RelayPairing make(Url service, RelayDevice host, std::string token, WallTime expiresAt);

  // Throws ConnectionFault: unsupportedVersion, expiredPairing ("Code
  // expired.") when expiresAt is not after `now`, or invalidMessage for a bad
  // service address, host record or token.
  void validate(WallTime now) const;

  // The link text.
  std::string encoded() const;
  // Reads and validates a link. Throws ConnectionFault::invalidMessage for a
  // text that is not a link or a body that is not an invitation, and whatever
  // validate() throws.
  static RelayPairing decode(std::string_view link, WallTime now);

  // What the relay service learns instead of the token itself: unpadded
  // base64url of SHA-256(enrolment label | token), 43 characters.
  static std::string enrollmentToken(std::string_view pairingToken);

  Json toJson() const;
  static RelayPairing fromJson(const Json& json);
  friend bool operator==(const RelayPairing&, const RelayPairing&) = default;
};

}  // namespace hx
