#pragma once

#include <optional>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_phase.h"

namespace hx {

// The host's state machine of one remote unlock, from the device's request to
// the end of the private session:
//   locked -> awaitingAuthentication -> preparingProtection -> unlocking
//          -> privateSession -> relocking -> locked (or localUnlockRequired)
// Each step names its request and is accepted only in the phase before it, so
// a late or foreign event cannot push the machine on. Once the screen is being
// unlocked it also keeps the two liveness deadlines: the privacy guard's
// heartbeat and the desktop media's.
//
// A plain value; `now` is on the one monotonic clock of every call. Failing calls throw
// LockedUseFault and change nothing.
class LockedUseLifecycle {
 public:
  // The privacy guard may be silent this long before the unlock is undone.
  static constexpr std::chrono::seconds guardSilenceLimit{5};
  // Media must first show life this long after the curtain is up, this long
  // after the unlock, and then again within the extension of each heartbeat.
  static constexpr std::chrono::seconds firstMediaAfterProtection{10};
  static constexpr std::chrono::seconds firstMediaAfterUnlock{25};
  static constexpr std::chrono::seconds mediaExtension{5};

  // Starts request `id`. Throws localUnlockRequired while local recovery is
  // due, busy while another request (even one being relocked) is held.
  void begin(const Uuid& id);
  // The device's proof was accepted. Throws stale outside
  // awaitingAuthentication.
  void authenticated(const Uuid& id);
  // The curtain is up ("protected"; the word is reserved in C++). Throws stale
  // outside preparingProtection.
  void screenProtected(const Uuid& id, MonotonicTime now);
  // The screen was unlocked. Throws stale outside unlocking.
  void unlocked(const Uuid& id, MonotonicTime now);

  void protectorAlive(MonotonicTime now);
  void mediaAlive(MonotonicTime now);
  // Whether the unlocked (or unlocking) screen has gone silent and must be
  // locked again: the guard for 5 s, or the media past its deadline.
  bool expired(MonotonicTime now) const;

  // The private use ends; local input makes a local unlock necessary first.
  // The request is kept, so no new unlock begins until the screen is seen
  // locked.
  void relock(bool localInput);
  void observedLocked();
  // The screen was unlocked at the machine itself.
  void confirmLocalRecovery();

  LockedUsePhase phase() const { return phase_; }
  const std::optional<Uuid>& requestID() const { return requestID_; }
  bool localRecoveryRequired() const { return localRecoveryRequired_; }
  MonotonicTime mediaHeartbeat() const { return mediaHeartbeat_; }

  friend bool operator==(const LockedUseLifecycle&, const LockedUseLifecycle&) = default;

 private:
  void expect(const Uuid& id, LockedUsePhase phase) const;

  LockedUsePhase phase_ = LockedUsePhase::locked;
  std::optional<Uuid> requestID_;
  bool localRecoveryRequired_ = false;
  MonotonicTime protectorHeartbeat_;
  MonotonicTime mediaHeartbeat_;
  MonotonicTime mediaDeadline_;
};

}  // namespace hx
