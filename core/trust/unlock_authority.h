#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/protocol/unlock_binding.h"
#include "core/protocol/unlock_challenge.h"
#include "core/protocol/unlock_proof.h"

namespace hx {

// The access-control core of remote unlock: the unlock keys the user approved,
// one per device, and at most one unlock at a time, which moves
//   idle -> challenged (begin) -> authorized (verify) -> armed (arm) -> used
//   (consume)
// and back to idle when cancelled. A latch set by local input blocks every
// remote unlock until a local unlock is confirmed.
//
// A plain value: no I/O, no clock, no timers, no locks. `now` is on the one
// monotonic clock of every call; `wallTime` only stamps a challenge's expiry. The owner runs every
// call on one serial queue; the one-shot permit rests on that. Failures throw LockedUseFault and,
// unless stated, change nothing.
class UnlockAuthority {
 public:
  // How long a challenge may be answered, and a permit used after arming.
  static constexpr std::chrono::seconds challengeLifetime{60};
  static constexpr std::chrono::seconds permitLifetime{10};
  static constexpr std::size_t nonceSize = 32;

  UnlockAuthority() = default;
  explicit UnlockAuthority(std::map<std::string, Bytes> approvedKeys)
      : approvedKeys_(std::move(approvedKeys)) {}

  // Records or replaces a device's unlock key (a 65-byte X9.63 P-256 point,
  // else LockedUseFault::invalidKey). A different key ends that device's
  // unlock.
  void approve(const std::string& deviceID, Bytes publicKey);
  // Forgets the device's key and ends its unlock.
  void revoke(const std::string& deviceID);
  // Ends the unlock of this device, or any unlock when no device is named.
  void cancel(std::optional<std::string_view> deviceID = std::nullopt);

  // Issues the challenge of a new unlock (expiring 60 s after `wallTime`).
  // Throws localUnlockRequired while latched, denied for a device without an
  // approved key, busy while another challenge is live or an unlock is
  // authorized. A challenge left unanswered for 60 s is replaced.
  UnlockChallenge begin(const UnlockBinding& binding, MonotonicTime now, WallTime wallTime);

  // Checks a device's proof for the pending challenge; on success `binding`
  // is authorized. Throws stale when nothing is pending or the echoed
  // challenge or the binding differs (the challenge stays usable). Past that
  // point the challenge is spent whatever the outcome: expired after its 60 s,
  // denied for a missing key or a bad signature.
  void verify(const UnlockProof& proof, const UnlockBinding& binding, MonotonicTime now);

  // Arms the one-shot permit for the next 10 s once the privacy curtain is
  // up. Throws protectionMissing without it, stale when nothing is authorized,
  // while latched, or when the permit was already armed or used.
  void arm(bool protectionReady, MonotonicTime now);

  // Uses the permit: true at most once per arming, only for the authorized
  // user and login session, before the permit's deadline and while not
  // latched. Never throws; any refusal is false and changes nothing.
  bool consume(std::uint32_t userID, std::uint32_t loginSessionID, MonotonicTime now);

  // Local input was seen: ends the unlock and latches.
  void localInput();
  // The machine was unlocked locally: ends the unlock and releases the latch.
  void confirmLocalRecovery();

  const std::map<std::string, Bytes>& approvedKeys() const { return approvedKeys_; }
  const std::optional<UnlockChallenge>& pending() const { return pending_; }
  const std::optional<UnlockBinding>& authorized() const { return authorized_; }
  bool requiresLocalUnlock() const { return requiresLocalUnlock_; }
  // The pending challenge's end on the monotonic clock; meaningful while
  // pending.
  MonotonicTime deadline() const { return deadline_; }
  const std::optional<MonotonicTime>& permitDeadline() const { return permitDeadline_; }
  bool permitConsumed() const { return permitConsumed_; }

  friend bool operator==(const UnlockAuthority&, const UnlockAuthority&) = default;

 private:
  void clearUnlock();

  std::map<std::string, Bytes> approvedKeys_;
  std::optional<UnlockChallenge> pending_;
  std::optional<UnlockBinding> authorized_;
  bool requiresLocalUnlock_ = false;
  MonotonicTime deadline_;
  std::optional<MonotonicTime> permitDeadline_;
  bool permitConsumed_ = false;
};

}  // namespace hx
