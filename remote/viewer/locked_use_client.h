#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/codec/uuid.h"
#include "core/protocol/unlock_challenge.h"
#include "core/protocol/unlock_proof.h"
#include "core/trust/local_credential_vault.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

namespace lockeduse {
class UserPresence;
}

// This device's half of a remote unlock: one P-256 key per computer, whose
// public half the computer's user approves, and the signature of the
// computer's unlock challenge once the person here confirmed it is them.
//
// The key is a software one, made on first use and kept only as a sealed
// record of the device's credential vault under "org.halvix.app.unlock.v1."
// followed by the computer's id; its private half is in memory only while a
// key is made or a signature computed, never in a log or another file. A
// record that cannot be read is an error and is never replaced: the key the
// computer approved stays.
//
// Each signature first asks UserPresence (polkit: "Verify to unlock your
// Mac", the user's own password every time); the question and the
// signature run on the signing loop, the outcome comes back here. A reset
// withdraws the question and makes an answer that still comes stale.
//
// Lives on one loop; the outcome of `sign` is delivered there.
class LockedUseClient {
 public:
  static constexpr const char* kKeyPrefix = "org.halvix.app.unlock.v1.";
  // How far ahead a challenge may expire: the computer gives 60 s, with a
  // margin for the clocks' difference.
  static constexpr Seconds kLongestExpiry{65};

  struct Parts {
    // The device's credential vault.
    LocalCredentialVault vault;
    // Outlives the client; asked on the signing loop.
    lockeduse::UserPresence& presence;
    // Where the question and the signature run (a LoopThread's loop).
    EventLoop& signing;
  };

  // Either a proof or the failure (LockedUseFault, UserPresenceError, the
  // vault's and the key's errors).
  using Signed = std::function<void(std::optional<UnlockProof> proof, std::exception_ptr failure)>;

  LockedUseClient(EventLoop& loop, Parts parts);
  ~LockedUseClient();
  LockedUseClient(const LockedUseClient&) = delete;
  LockedUseClient& operator=(const LockedUseClient&) = delete;

  // Forgets the expected request and withdraws a question being asked.
  void reset();
  // The request whose challenge may be signed next (once).
  void expect(const Uuid& requestID, std::string hostID, std::string deviceID);
  // The 65-byte X9.63 point of the computer's key, made on first use.
  // Throws ConnectionFault::unavailable with the user's text.
  Bytes publicKey(const std::string& hostID);
  // Checks the challenge against the expectation and throws
  // LockedUseFault::stale at once when it does not match; otherwise asks
  // the person, signs, and calls `done` on this loop (never after the
  // client is gone).
  void sign(const UnlockChallenge& challenge, Signed done);

 private:
  EventLoop& loop_;
  Parts parts_;
  Uuid generation_ = Uuid::random();
  bool asking_ = false;
  std::optional<Uuid> expectedRequest_;
  std::optional<std::string> expectedHost_;
  std::optional<std::string> expectedDevice_;
  bool handledChallenge_ = false;
  Lifetime lifetime_;
};

}  // namespace hx
