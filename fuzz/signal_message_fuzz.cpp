// Messages of the desktop signalling channel, including the remote-unlock
// conversation they carry. Whatever decodes must encode and decode to the same
// value; an unlock challenge must give the same bytes to sign after the round
// trip, and checking a proof's signature must never throw.
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_message.h"
#include "core/protocol/signal_message.h"
#include "core/protocol/unlock_proof.h"
#include "core/trust/crypto.h"
#include "fuzz/fuzz_support.h"

namespace {

const hx::crypto::P256PublicKey& unlockKey() {
  static const auto key =
      *hx::crypto::P256PublicKey::parse(hx::crypto::P256PrivateKey::generate().publicKey());
  return key;
}

void checkChallenge(const hx::UnlockChallenge& challenge) {
  hx::Bytes signing;
  try {
    signing = challenge.signingData();
  } catch (const hx::EncodeError&) {
    return;
  }
  const auto again = hx::decodeJson<hx::UnlockChallenge>(hx::encodeJson(challenge));
  if (again.signingData() != signing) std::abort();
}

void checkProof(const hx::UnlockProof& proof) {
  checkChallenge(proof.challenge);
  try {
    // Nobody holds this key's private half: no signature may pass.
    if (unlockKey().verify(proof.challenge.signingData(), proof.signature)) std::abort();
  } catch (const hx::EncodeError&) {
  }
}

void checkLockedUse(const hx::LockedUseMessage& message) {
  if (const auto* challenge = message.get<hx::LockedUseMessage::Challenge>()) {
    checkChallenge(challenge->challenge);
  } else if (const auto* proof = message.get<hx::LockedUseMessage::Proof>()) {
    checkProof(proof->proof);
  } else if (const auto* prepare = message.get<hx::LockedUseMessage::Prepare>()) {
    try {
      prepare->session.validate();
    } catch (const hx::ConnectionFault&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = hx::fuzz::parsed(hx::fuzz::text(data, size));
  if (!json) return 0;
  if (const auto signal = hx::fuzz::roundTrip<hx::SignalMessage>(*json)) {
    if (const auto* lockedUse = signal->get<hx::SignalMessage::LockedUse>()) {
      checkLockedUse(lockedUse->message);
    } else if (const auto* start = signal->get<hx::SignalMessage::Start>()) {
      try {
        start->request.validate();
      } catch (const hx::ConnectionFault&) {
      }
    }
  }
  // The unlock records on their own, as the locked-use service reads them.
  if (const auto message = hx::fuzz::roundTrip<hx::LockedUseMessage>(*json)) {
    checkLockedUse(*message);
  }
  if (const auto proof = hx::fuzz::roundTrip<hx::UnlockProof>(*json)) checkProof(*proof);
  return 0;
}
