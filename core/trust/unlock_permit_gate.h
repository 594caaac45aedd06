#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "core/trust/unlock_authority.h"

namespace hx {

// A login evaluation's request for the unlock permit, as the authorization
// plug-in forwards it.
struct UnlockPermitRequest {
  // The console user the plug-in found.
  std::uint32_t userID = 0;
  // The login session of the process that started the evaluation.
  std::uint32_t auditSession = 0;
  // The authorization engine's session of this evaluation; 0 is none.
  std::uint64_t authorizationSession = 0;

  friend bool operator==(const UnlockPermitRequest&, const UnlockPermitRequest&) = default;
};

// The privileged service's side of a permit request: besides the authority's
// own rules (the authorized user and login session, armed less than 10 s ago,
// unused, no local input since) the permit goes only to a new authorization
// session of the console user, while the privacy guard is active and both the
// guard and the host have shown life within the last 2 s.
//
// A plain value held next to the authority by the same owner, on the same
// serial queue; `now` is the authority's monotonic clock.
class UnlockPermitGate {
 public:
  static constexpr std::chrono::seconds heartbeatLimit{2};

  // A heartbeat of the privacy guard process `pid`; it becomes the active
  // guard.
  void guardAlive(std::int32_t pid, MonotonicTime now);
  // A sign of life of the host.
  void hostAlive(MonotonicTime now);
  // The unlock ended: no active guard, every authorization session new again.
  void reset();

  // Decides one request and, on yes, uses up the authority's permit. Any
  // request with a real session uses that session up, granted or not.
  // `consoleUser` is the user at the console, absent when none (or only the
  // login window or the superuser) is.
  bool consumePermit(UnlockAuthority& authority, const UnlockPermitRequest& request,
                     std::optional<std::uint32_t> consoleUser, MonotonicTime now);

  const std::optional<std::int32_t>& guardPID() const { return guardPID_; }
  MonotonicTime guardSeen() const { return guardSeen_; }
  MonotonicTime hostSeen() const { return hostSeen_; }

 private:
  std::optional<std::int32_t> guardPID_;
  MonotonicTime guardSeen_;
  MonotonicTime hostSeen_;
  std::set<std::uint64_t> seenAuthorizationSessions_;
};

}  // namespace hx
