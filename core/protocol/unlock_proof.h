#pragma once

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/unlock_challenge.h"

namespace hx {

// A device's answer to an unlock challenge: the challenge exactly as received
// and its DER ECDSA signature over the challenge's signing data.
struct UnlockProof {
  UnlockChallenge challenge;
  Bytes signature;

  Json toJson() const;
  static UnlockProof fromJson(const Json& json);
  friend bool operator==(const UnlockProof&, const UnlockProof&) = default;
};

}  // namespace hx
