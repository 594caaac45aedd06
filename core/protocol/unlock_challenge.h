#pragma once

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/unlock_binding.h"

namespace hx {

// What a device must sign to unlock: the binding of the unlock, 32 random
// bytes from the authority and the wall-clock expiry. The authority compares
// an echoed challenge bit for bit, so `expiresAt` is written in a form that
// reads back to the same instant.
struct UnlockChallenge {
  UnlockBinding binding;
  Bytes nonce;
  WallTime expiresAt;

  // The bytes a device signs with its unlock key (ECDSA P-256, SHA-256, DER)
  // and the authority verifies: the unlock label, then compact JSON with keys
  // in byte order at every level, "/" escaped, the expiry as milliseconds
  // since 1970 and the nonce in base64. Throws EncodeError when the expiry is
  // not finite.
  Bytes signingData() const;

  Json toJson() const;
  static UnlockChallenge fromJson(const Json& json);
  friend bool operator==(const UnlockChallenge&, const UnlockChallenge&) = default;
};

}  // namespace hx
