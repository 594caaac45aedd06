#include "core/trust/unlock_authority.h"

#include "core/protocol/locked_use_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"

namespace hx {

void UnlockAuthority::clearUnlock() {
  pending_.reset();
  authorized_.reset();
  permitDeadline_.reset();
  permitConsumed_ = false;
}

void UnlockAuthority::approve(const std::string& deviceID, Bytes publicKey) {
  // Only the 65-byte uncompressed form of a point on the curve parses.
  if (!crypto::isP256PublicKey(publicKey)) throw LockedUseFault::invalidKey();
  const auto stored = approvedKeys_.find(deviceID);
  // An unlock proved with the old key must not survive a key change.
  if (stored == approvedKeys_.end() || stored->second != publicKey) cancel(deviceID);
  approvedKeys_[deviceID] = std::move(publicKey);
}

void UnlockAuthority::revoke(const std::string& deviceID) {
  approvedKeys_.erase(deviceID);
  cancel(deviceID);
}

void UnlockAuthority::cancel(std::optional<std::string_view> deviceID) {
  const bool ofThisDevice = !deviceID || (pending_ && pending_->binding.deviceID == *deviceID) ||
                            (authorized_ && authorized_->deviceID == *deviceID);
  if (ofThisDevice) clearUnlock();
}

UnlockChallenge UnlockAuthority::begin(const UnlockBinding& binding, MonotonicTime now,
                                       WallTime wallTime) {
  if (requiresLocalUnlock_) throw LockedUseFault::localUnlockRequired();
  if (!approvedKeys_.contains(binding.deviceID)) throw LockedUseFault::denied();
  if (pending_ && now >= deadline_) clearUnlock();
  if (pending_ || authorized_) throw LockedUseFault::busy();

  UnlockChallenge challenge{.binding = binding,
                            .nonce = IdentityCrypto::randomBytes(nonceSize),
                            .expiresAt = wallTime + challengeLifetime};
  pending_ = challenge;
  deadline_ = now + challengeLifetime;
  return challenge;
}

void UnlockAuthority::verify(const UnlockProof& proof, const UnlockBinding& binding,
                             MonotonicTime now) {
  // A proof for another challenge or another connection is not an attempt at
  // this one: the challenge stays for its own device to answer.
  if (!pending_ || proof.challenge != *pending_ || pending_->binding != binding) {
    throw LockedUseFault::stale();
  }
  const UnlockChallenge challenge = std::move(*pending_);
  pending_.reset();  // one proof attempt per challenge, whatever follows

  if (!(deadline_ > now)) throw LockedUseFault::expired();
  const auto key = approvedKeys_.find(binding.deviceID);
  if (key == approvedKeys_.end()) throw LockedUseFault::denied();
  const auto publicKey = crypto::P256PublicKey::parse(key->second);
  if (!publicKey) throw LockedUseFault::denied();
  // A malformed DER signature fails verification like a wrong one.
  if (!publicKey->verify(challenge.signingData(), proof.signature)) {
    throw LockedUseFault::denied();
  }
  authorized_ = binding;
  permitConsumed_ = false;
  permitDeadline_.reset();
}

void UnlockAuthority::arm(bool protectionReady, MonotonicTime now) {
  if (!authorized_ || requiresLocalUnlock_ || permitConsumed_) throw LockedUseFault::stale();
  if (permitDeadline_) throw LockedUseFault::stale();
  if (!protectionReady) throw LockedUseFault::protectionMissing();
  permitDeadline_ = now + permitLifetime;
}

bool UnlockAuthority::consume(std::uint32_t userID, std::uint32_t loginSessionID,
                              MonotonicTime now) {
  if (!authorized_ || authorized_->userID != userID ||
      authorized_->loginSessionID != loginSessionID || requiresLocalUnlock_ || permitConsumed_ ||
      !permitDeadline_ || !(*permitDeadline_ > now)) {
    return false;
  }
  // `authorized` stays: no new challenge until this unlock is cleared.
  permitConsumed_ = true;
  permitDeadline_.reset();
  return true;
}

void UnlockAuthority::localInput() {
  clearUnlock();
  requiresLocalUnlock_ = true;
}

void UnlockAuthority::confirmLocalRecovery() {
  clearUnlock();
  requiresLocalUnlock_ = false;
}

}  // namespace hx
