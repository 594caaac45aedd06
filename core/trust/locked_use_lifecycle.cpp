#include "core/trust/locked_use_lifecycle.h"

#include "core/protocol/locked_use_fault.h"

namespace hx {

void LockedUseLifecycle::expect(const Uuid& id, LockedUsePhase phase) const {
  if (requestID_ != id || phase_ != phase) throw LockedUseFault::stale();
}

void LockedUseLifecycle::begin(const Uuid& id) {
  if (localRecoveryRequired_) throw LockedUseFault::localUnlockRequired();
  if (requestID_) throw LockedUseFault::busy();
  requestID_ = id;
  phase_ = LockedUsePhase::awaitingAuthentication;
}

void LockedUseLifecycle::authenticated(const Uuid& id) {
  expect(id, LockedUsePhase::awaitingAuthentication);
  phase_ = LockedUsePhase::preparingProtection;
}

void LockedUseLifecycle::screenProtected(const Uuid& id, MonotonicTime now) {
  expect(id, LockedUsePhase::preparingProtection);
  protectorHeartbeat_ = now;
  phase_ = LockedUsePhase::unlocking;
  mediaDeadline_ = now + firstMediaAfterProtection;
}

void LockedUseLifecycle::unlocked(const Uuid& id, MonotonicTime now) {
  expect(id, LockedUsePhase::unlocking);
  phase_ = LockedUsePhase::privateSession;
  mediaHeartbeat_ = now;
  mediaDeadline_ = now + firstMediaAfterUnlock;
}

void LockedUseLifecycle::protectorAlive(MonotonicTime now) { protectorHeartbeat_ = now; }

void LockedUseLifecycle::mediaAlive(MonotonicTime now) {
  mediaHeartbeat_ = now;
  mediaDeadline_ = now + mediaExtension;
}

bool LockedUseLifecycle::expired(MonotonicTime now) const {
  if (phase_ != LockedUsePhase::unlocking && phase_ != LockedUsePhase::privateSession) {
    return false;
  }
  return now - protectorHeartbeat_ >= guardSilenceLimit || now >= mediaDeadline_;
}

void LockedUseLifecycle::relock(bool localInput) {
  localRecoveryRequired_ = localRecoveryRequired_ || localInput;
  phase_ = LockedUsePhase::relocking;
}

void LockedUseLifecycle::observedLocked() {
  requestID_.reset();
  phase_ = localRecoveryRequired_ ? LockedUsePhase::localUnlockRequired : LockedUsePhase::locked;
}

void LockedUseLifecycle::confirmLocalRecovery() {
  requestID_.reset();
  localRecoveryRequired_ = false;
  phase_ = LockedUsePhase::locked;
}

}  // namespace hx
