#include "remote/viewer/locked_use_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/codec/base64.h"
#include "core/codec/hex.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/unlock_authority.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_user_presence.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Purpose = lockeduse::UserPresence::Purpose;

const std::string keyHost = "5f1c0e2a-host";
const std::string keyDevice = "a9d3-device";

struct SigningOutcome {
  bool came = false;
  std::optional<UnlockProof> proof;
  std::string failure;
  std::optional<LockedUseFault::Kind> fault;
};

std::string keyFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LockedUseClientTest : public ::testing::Test {
 protected:
  UnlockChallenge challengeFor(const Uuid& requestID, Seconds expiresIn = Seconds(60)) const {
    return {UnlockBinding{.hostID = keyHost,
                          .deviceID = keyDevice,
                          .userID = 1000,
                          .loginSessionID = 2,
                          .connectionID = Uuid::random(),
                          .requestID = requestID},
            Bytes(32, 7), loop.wallNow() + expiresIn};
  }

  // Starts the signing; `between` runs before the signing loop answers.
  SigningOutcome sign(const UnlockChallenge& challenge, const std::function<void()>& between = {}) {
    auto outcome = std::make_shared<SigningOutcome>();
    client.sign(challenge, [outcome](std::optional<UnlockProof> proof, std::exception_ptr failure) {
      outcome->came = true;
      outcome->proof = std::move(proof);
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const LockedUseFault& fault) {
        outcome->fault = fault.kind();
        outcome->failure = fault.what();
      } catch (const std::exception& e) {
        outcome->failure = e.what();
      }
    });
    if (between) between();
    signing.runUntilIdle();
    loop.runUntilIdle();
    return *outcome;
  }

  std::optional<LockedUseFault::Kind> refusal(const UnlockChallenge& challenge) {
    try {
      sign(challenge);
    } catch (const LockedUseFault& fault) {
      return fault.kind();
    }
    return std::nullopt;
  }

  std::string publicKeyFailure(const std::string& host) {
    try {
      client.publicKey(host);
    } catch (const ConnectionFault& fault) {
      return fault.what();
    }
    return "";
  }

  fs::path recordOf(const std::string& host) const {
    return vault.directory() / (lowerHex(crypto::sha256(bytesOf(LockedUseClient::kKeyPrefix + host))) + ".sealed");
  }

  test::TempFolder folder;
  LocalCredentialVault vault{folder / "Credentials"};
  ManualEventLoop loop;
  ManualEventLoop signing;
  test::FakeUserPresence presence;
  LockedUseClient client{loop, {vault, presence, signing}};
};

TEST_F(LockedUseClientTest, ChallengesOutsideTheExpectationAreStaleAndAskNobody) {
  const Uuid requestID = Uuid::random();
  struct Case {
    const char* what;
    std::function<void(UnlockChallenge&)> change;
  };
  const std::vector<Case> cases = {
      {"another request", [](UnlockChallenge& c) { c.binding.requestID = Uuid::random(); }},
      {"another host", [](UnlockChallenge& c) { c.binding.hostID = "other-host"; }},
      {"another device", [](UnlockChallenge& c) { c.binding.deviceID = "other-device"; }},
      {"a nonce of 31 bytes", [](UnlockChallenge& c) { c.nonce.resize(31); }},
      {"a nonce of 33 bytes", [](UnlockChallenge& c) { c.nonce.resize(33); }},
      {"expiry in 66 s", [this](UnlockChallenge& c) { c.expiresAt = loop.wallNow() + 66s; }},
      {"expiry now", [this](UnlockChallenge& c) { c.expiresAt = loop.wallNow(); }},
      {"expired", [this](UnlockChallenge& c) { c.expiresAt = loop.wallNow() - 1s; }},
  };
  for (const auto& c : cases) {
    client.expect(requestID, keyHost, keyDevice);
    UnlockChallenge challenge = challengeFor(requestID);
    c.change(challenge);
    EXPECT_EQ(refusal(challenge), LockedUseFault::Kind::stale) << c.what;
  }
  // Nothing expected at all.
  client.reset();
  EXPECT_EQ(refusal(challengeFor(requestID)), LockedUseFault::Kind::stale);
  EXPECT_TRUE(presence.asked.empty());
}

TEST_F(LockedUseClientTest, TheProofPassesTheComputersAuthorityAfterTheUserConfirmed) {
  UnlockAuthority authority;
  authority.approve(keyDevice, client.publicKey(keyHost));
  const UnlockBinding binding{.hostID = keyHost,
                              .deviceID = keyDevice,
                              .userID = 1000,
                              .loginSessionID = 4,
                              .connectionID = Uuid::random(),
                              .requestID = Uuid::random()};
  const UnlockChallenge challenge = authority.begin(binding, loop.now(), loop.wallNow());
  client.expect(binding.requestID, keyHost, keyDevice);

  const SigningOutcome outcome = sign(challenge);
  ASSERT_TRUE(outcome.proof) << outcome.failure;
  EXPECT_EQ(outcome.proof->challenge, challenge);
  EXPECT_NO_THROW(authority.verify(*outcome.proof, binding, loop.now()));
  EXPECT_EQ(presence.asked, std::vector<Purpose>{Purpose::verifyUnlock});
}

TEST_F(LockedUseClientTest, AChallengeExpiringInExactly65SecondsIsSigned) {
  const Uuid requestID = Uuid::random();
  client.expect(requestID, keyHost, keyDevice);
  const UnlockChallenge challenge = challengeFor(requestID, 65s);
  const SigningOutcome outcome = sign(challenge);
  ASSERT_TRUE(outcome.proof) << outcome.failure;
  EXPECT_TRUE(crypto::ecdsaVerify(client.publicKey(keyHost), challenge.signingData(), outcome.proof->signature));
}

TEST_F(LockedUseClientTest, WhatEndsASigningAtThePromptMakesItStale) {
  struct Case {
    const char* what;
    std::function<void()> atThePrompt;
    int cancels;
    // Whether the person was asked: a reset before the signing thread asks
    // withdraws the question, so an abandoned unlock shows no prompt.
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"the challenge expires", [this] { loop.advance(61s); }, 0, 1},
      {"the client is reset", [this] { client.reset(); }, 1, 0},
  };
  for (const auto& c : cases) {
    presence.cancels = 0;
    presence.asked.clear();
    const Uuid requestID = Uuid::random();
    client.expect(requestID, keyHost, keyDevice);
    const SigningOutcome outcome = sign(challengeFor(requestID), c.atThePrompt);
    EXPECT_TRUE(outcome.came) << c.what;
    EXPECT_FALSE(outcome.proof) << c.what;
    EXPECT_EQ(outcome.fault, LockedUseFault::Kind::stale) << c.what;
    EXPECT_EQ(presence.cancels, c.cancels) << c.what;
    EXPECT_EQ(presence.asked.size(), c.asked) << c.what;
  }
}

TEST_F(LockedUseClientTest, OneChallengePerExpectationEvenAfterAFailedSigning) {
  struct Case {
    const char* what;
    bool answer;
    std::optional<std::string> failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"confirmed", true, std::nullopt, ""},
      {"refused", false, std::nullopt, LockedUseFault::denied().what()},
      {"not asked", true, std::string("No authentication agent."), "No authentication agent."},
  };
  for (const auto& c : cases) {
    presence.answer = c.answer;
    presence.failure = c.failure;
    const Uuid requestID = Uuid::random();
    client.expect(requestID, keyHost, keyDevice);
    const SigningOutcome first = sign(challengeFor(requestID));
    EXPECT_EQ(first.proof.has_value(), c.text.empty()) << c.what;
    EXPECT_EQ(first.failure, c.text) << c.what;
    EXPECT_EQ(refusal(challengeFor(requestID)), LockedUseFault::Kind::stale) << c.what;
  }
}

TEST_F(LockedUseClientTest, OneKeyPerComputerKeptSealedInTheVault) {
  const Bytes key = client.publicKey(keyHost);
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key[0], 0x04);
  EXPECT_TRUE(crypto::isP256PublicKey(key));
  EXPECT_EQ(client.publicKey(keyHost), key);
  EXPECT_NE(client.publicKey("another-host"), key);
  // Another client on the same vault (the next run) finds the same key.
  LockedUseClient later(loop, {vault, presence, signing});
  EXPECT_EQ(later.publicKey(keyHost), key);
}

TEST_F(LockedUseClientTest, ADamagedRecordIsAnErrorAndStaysAsItWas) {
  const Bytes key = client.publicKey(keyHost);
  std::string record = keyFileBytes(recordOf(keyHost));
  record[record.size() / 2] ^= 0x40;
  std::ofstream(recordOf(keyHost), std::ios::binary | std::ios::trunc) << record;

  EXPECT_EQ(publicKeyFailure(keyHost), "Couldn't read unlock key (-1).");
  const Uuid requestID = Uuid::random();
  client.expect(requestID, keyHost, keyDevice);
  const SigningOutcome outcome = sign(challengeFor(requestID));
  EXPECT_FALSE(outcome.proof);
  EXPECT_EQ(outcome.failure, "Couldn't read unlock key (-1).");
  EXPECT_EQ(keyFileBytes(recordOf(keyHost)), record);
}

TEST_F(LockedUseClientTest, AVaultThatFailsGivesNoKey) {
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"its folder is under a file",
       [this] {
         std::ofstream(folder / "plain-file") << "not a folder";
         return folder / "plain-file" / "Credentials";
       },
       "Couldn't read unlock key (" + std::to_string(ENOTDIR) + ")."},
      // Records without their master key: the vault refuses to make a new one.
      {"it lost its master key",
       [this] {
         const LocalCredentialVault other(folder / "Keyless");
         other.write(Bytes{1, 2, 3}, "org.halvix.remote.computers");
         fs::remove(folder / "Keyless" / "master.key");
         return folder / "Keyless";
       },
       "This device can't create a secure key."},
  };
  for (const auto& c : cases) {
    const LocalCredentialVault failing(c.make());
    LockedUseClient unstorable(loop, {failing, presence, signing});
    try {
      unstorable.publicKey(keyHost);
      ADD_FAILURE() << c.what;
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.text) << c.what;
    }
  }
}

TEST_F(LockedUseClientTest, ThePrivateKeyIsInNoLogLineAndNoFile) {
  test::LogCapture log;
  const Bytes key = client.publicKey(keyHost);
  const Uuid requestID = Uuid::random();
  client.expect(requestID, keyHost, keyDevice);
  ASSERT_TRUE(sign(challengeFor(requestID)).proof);

  const Bytes scalar = *vault.read(LockedUseClient::kKeyPrefix + keyHost);
  ASSERT_EQ(crypto::P256PrivateKey::fromRaw(scalar).publicKey(), key);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(lowerHex(scalar)), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(base64Encode(scalar)), std::string::npos) << line.message;
  }
  const std::string raw(scalar.begin(), scalar.end());
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = keyFileBytes(entry.path());
    EXPECT_EQ(bytes.find(raw), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(lowerHex(scalar)), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(base64Encode(scalar)), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace hx
