#include "core/protocol/unlock_proof.h"

#include "core/codec/json_codec.h"

namespace hx {

Json UnlockProof::toJson() const {
  return JsonObjectWriter().put("challenge", challenge).put("signature", signature).take();
}

UnlockProof UnlockProof::fromJson(const Json& json) {
  JsonObjectReader r(json, "UnlockProof");
  return UnlockProof{
      .challenge = r.required<UnlockChallenge>("challenge"),
      .signature = r.required<Bytes>("signature"),
  };
}

}  // namespace hx
