#include "core/trust/unlock_permit_gate.h"

namespace hx {

void UnlockPermitGate::guardAlive(std::int32_t pid, MonotonicTime now) {
  guardPID_ = pid;
  guardSeen_ = now;
}

void UnlockPermitGate::hostAlive(MonotonicTime now) { hostSeen_ = now; }

void UnlockPermitGate::reset() {
  guardPID_.reset();
  seenAuthorizationSessions_.clear();
}

bool UnlockPermitGate::consumePermit(UnlockAuthority& authority, const UnlockPermitRequest& request,
                                     std::optional<std::uint32_t> consoleUser, MonotonicTime now) {
  if (request.authorizationSession == 0) return false;
  if (consoleUser != request.userID) return false;
  if (seenAuthorizationSessions_.contains(request.authorizationSession)) return false;
  if (!guardPID_) return false;
  if (!(now - guardSeen_ < heartbeatLimit) || !(now - hostSeen_ < heartbeatLimit)) return false;
  // Recorded before the authority answers, so a refused evaluation cannot
  // retry under the same session either.
  seenAuthorizationSessions_.insert(request.authorizationSession);
  return authority.consume(request.userID, request.auditSession, now);
}

}  // namespace hx
