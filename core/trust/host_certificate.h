#pragma once

#include <chrono>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/trust/crypto.h"

// The host's self-signed TLS certificate, in DER: X.509 version 3, subject and
// issuer CN "Halvix Host", ECDSA P-256 with SHA-256, valid from 300 s before
// `now` for 365 days, not a CA, digitalSignature, serverAuth.
namespace hx::HostCertificate {

inline constexpr std::chrono::seconds backdating{300};
inline constexpr std::chrono::seconds lifetime{31536000};
// A stored certificate this close to its end is made again, so that a host
// that runs for weeks never presents an expired one.
inline constexpr std::chrono::seconds renewalMargin{30 * 24 * 3600};

// Throws crypto::CryptoError when the certificate cannot be built or signed.
Bytes make(const crypto::P256PrivateKey& key, WallTime now);

struct Validity {
  WallTime notBefore;
  WallTime notAfter;
  friend bool operator==(const Validity&, const Validity&) = default;
};

// The validity period of a DER certificate; nothing when it does not parse.
std::optional<Validity> validity(ByteView der);

// Whether a stored certificate should be replaced by a new one: it does not
// parse, is not valid yet, or ends within renewalMargin of `now`.
bool needsRenewal(ByteView der, WallTime now);

}  // namespace hx::HostCertificate
