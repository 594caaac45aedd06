#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/protocol/handshake.h"
#include "core/trust/crypto.h"

namespace hx::IdentityCrypto {

// Lower-case hexadecimal SHA-256: 64 characters, the one hash form that device
// identifiers, fingerprints and records of the trust layer share.
std::string fingerprint(ByteView bytes);

// A device's identifier: the fingerprint of its 65-byte X9.63 public key.
inline std::string deviceID(ByteView publicKey) { return fingerprint(publicKey); }

// Bytes from the operating system's secure random generator.
inline Bytes randomBytes(std::size_t count) { return hx::randomBytes(count); }

// Whether `authentication` is a valid answer to `challenge` for the host with
// `fingerprint`. Malformed input of any kind gives false; never throws.
bool verify(const Authentication& authentication, const Challenge& challenge,
            std::string_view fingerprint) noexcept;

// Compares two secrets through an HMAC under a fixed label, so the time taken
// does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace hx::IdentityCrypto
