#include "remote/viewer/locked_use_client.h"

#include <mutex>
#include <utility>

#include "core/base/posix_file.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_fault.h"
#include "core/trust/crypto.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger unlockKeyLog("viewer.unlock");

// The computer's challenge carries 32 random bytes.
constexpr std::size_t challengeNonceSize = 32;

// One key made at a time, so that two first uses never store two keys.
std::mutex keyCreation;

ConnectionFault unreadableKey(int code) {
  return ConnectionFault::unavailable("Couldn't read unlock key (" + std::to_string(code) + ").");
}

// The computer's key: read from the vault, or made and stored when it has
// none. A record that is there but cannot be read stays as it is.
crypto::P256PrivateKey unlockKey(const LocalCredentialVault& vault, const std::string& hostID) {
  const std::string account = LockedUseClient::kKeyPrefix + hostID;
  const std::lock_guard lock(keyCreation);
  std::optional<Bytes> record;
  try {
    record = vault.read(account);
  } catch (const FileError& e) {
    unlockKeyLog.warning("unlock key of computer " + hostID + " unreadable: " + e.what());
    throw unreadableKey(e.code().value());
  } catch (const std::exception& e) {
    unlockKeyLog.warning("unlock key of computer " + hostID + " unreadable: " + e.what());
    throw unreadableKey(-1);
  }
  if (record) {
    try {
      auto key = crypto::P256PrivateKey::fromRaw(*record);
      crypto::secureZero(*record);
      return key;
    } catch (const crypto::CryptoError&) {
      crypto::secureZero(*record);
      unlockKeyLog.warning("unlock key of computer " + hostID + " is not a key");
      throw unreadableKey(-1);
    }
  }
  std::optional<crypto::P256PrivateKey> made;
  try {
    made = crypto::P256PrivateKey::generate();
  } catch (const std::exception& e) {
    unlockKeyLog.warning(std::string("no unlock key could be made: ") + e.what());
    throw ConnectionFault::unavailable("Use a device with Secure Enclave.");
  }
  Bytes scalar = made->rawRepresentation();
  try {
    vault.write(scalar, account);
  } catch (const std::exception& e) {
    crypto::secureZero(scalar);
    unlockKeyLog.warning("unlock key of computer " + hostID + " not stored: " + e.what());
    throw ConnectionFault::unavailable("This device can't create a secure key.");
  }
  crypto::secureZero(scalar);
  unlockKeyLog.info("unlock key made for computer " + hostID);
  return *made;
}

}  // namespace

LockedUseClient::LockedUseClient(EventLoop& loop, Parts parts) : loop_(loop), parts_(std::move(parts)) {}

LockedUseClient::~LockedUseClient() {
  if (asking_) parts_.presence.cancel();
}

void LockedUseClient::reset() {
  generation_ = Uuid::random();
  if (asking_) {
    parts_.presence.cancel();
    asking_ = false;
  }
  expectedRequest_.reset();
  handledChallenge_ = false;
}

void LockedUseClient::expect(const Uuid& requestID, std::string hostID, std::string deviceID) {
  reset();
  expectedRequest_ = requestID;
  expectedHost_ = std::move(hostID);
  expectedDevice_ = std::move(deviceID);
}

Bytes LockedUseClient::publicKey(const std::string& hostID) { return unlockKey(parts_.vault, hostID).publicKey(); }

void LockedUseClient::sign(const UnlockChallenge& challenge, Signed done) {
  const UnlockBinding& binding = challenge.binding;
  const WallTime now = loop_.wallNow();
  const bool expected = expectedRequest_ && binding.requestID == *expectedRequest_ && expectedHost_ &&
                        binding.hostID == *expectedHost_ && expectedDevice_ && binding.deviceID == *expectedDevice_;
  if (!expected || challenge.nonce.size() != challengeNonceSize || handledChallenge_ || !(challenge.expiresAt > now) ||
      challenge.expiresAt - now > kLongestExpiry) {
    throw LockedUseFault::stale();
  }
  handledChallenge_ = true;
  asking_ = true;
  // A reset before the signing thread reaches the question withdraws it:
  // an abandoned unlock shows no password prompt.
  parts_.presence.willAsk();
  const Uuid generation = generation_;
  Bytes data = challenge.signingData();

  // Back on this loop: a proof only for the same expectation, still in time.
  auto back = lifetime_.guard([this, generation, challenge, done = std::move(done)](
                                  std::optional<Bytes> signature, std::exception_ptr failure) {
    // The question is over; a newer one (after a reset) may still be asked.
    if (generation == generation_) asking_ = false;
    if (generation != generation_ || !(challenge.expiresAt > loop_.wallNow())) {
      done(std::nullopt, std::make_exception_ptr(LockedUseFault::stale()));
      return;
    }
    if (failure) {
      done(std::nullopt, failure);
      return;
    }
    done(UnlockProof{challenge, std::move(*signature)}, nullptr);
  });
  parts_.signing.post([&presence = parts_.presence, vault = parts_.vault, hostID = binding.hostID,
                       data = std::move(data), &loop = loop_, back = std::move(back)]() mutable {
    std::optional<Bytes> signature;
    std::exception_ptr failure;
    try {
      if (!presence.confirm(lockeduse::UserPresence::Purpose::verifyUnlock)) throw LockedUseFault::denied();
      signature = unlockKey(vault, hostID).sign(data);
    } catch (...) {
      failure = std::current_exception();
    }
    loop.post([back = std::move(back), signature = std::move(signature), failure]() mutable {
      back(std::move(signature), failure);
    });
  });
}

}  // namespace hx
