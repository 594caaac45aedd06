#include "core/trust/identity_crypto.h"

#include <gtest/gtest.h>

#include "core/protocol/connection_fault.h"
#include "core/trust/authorization_gate.h"

namespace hx {
namespace {

const std::string hostFingerprint(64, 'f');

struct SignedDevice {
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  DeviceIdentity identity;

  explicit SignedDevice(std::string name = "Phone") {
    identity = {.id = IdentityCrypto::deviceID(key.publicKey()),
                .name = std::move(name),
                .publicKey = key.publicKey()};
  }

  Authentication answer(const Challenge& c, std::optional<std::string> token = {}) const {
    return {identity, key.sign(c.transcript(hostFingerprint, identity.id)), std::move(token)};
  }
};

Challenge freshChallenge() { return Challenge::withNonce(IdentityCrypto::randomBytes(32)); }

TEST(IdentityCrypto, FingerprintIsLowerCaseHexSha256) {
  EXPECT_EQ(IdentityCrypto::fingerprint({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(IdentityCrypto::fingerprint(bytesOf("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(IdentityCrypto::randomBytes(0).empty());
}

TEST(IdentityCrypto, VerifyAcceptsAGoodAnswer) {
  const SignedDevice device;
  const Challenge challenge = freshChallenge();
  EXPECT_TRUE(IdentityCrypto::verify(device.answer(challenge), challenge, hostFingerprint));
  EXPECT_FALSE(IdentityCrypto::verify(device.answer(challenge), challenge, std::string(64, 'e')))
      << "signature bound to another host";
}

TEST(IdentityCrypto, VerifyRefusesEveryMalformedAnswer) {
  const SignedDevice device;
  const Challenge challenge = freshChallenge();
  const Authentication good = device.answer(challenge);

  struct Case {
    const char* name;
    Authentication auth;
    Challenge challenge;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    Case c{name, good, challenge};
    change(c.auth, c.challenge);
    cases.push_back(std::move(c));
  };
  add("challenge version 2", [](Authentication&, Challenge& c) { c.version = 2; });
  add("31-byte nonce", [](Authentication&, Challenge& c) { c.nonce.pop_back(); });
  add("33-byte nonce", [](Authentication&, Challenge& c) { c.nonce.push_back(0); });
  add("upper-case id", [](Authentication& a, Challenge&) {
    for (auto& ch : a.device.id) ch = static_cast<char>(std::toupper(ch));
  });
  add("key not on the curve", [](Authentication& a, Challenge&) { a.device.publicKey[64] ^= 1; });
  add("truncated signature", [](Authentication& a, Challenge&) { a.signature.pop_back(); });
  add("empty signature", [](Authentication& a, Challenge&) { a.signature.clear(); });
  add("other nonce", [](Authentication&, Challenge& c) { c.nonce[0] ^= 1; });
  for (const auto& c : cases) {
    EXPECT_FALSE(IdentityCrypto::verify(c.auth, c.challenge, hostFingerprint)) << c.name;
  }
}

TEST(IdentityCrypto, DeviceNameLimitCountsUtf8Bytes) {
  const Challenge challenge = freshChallenge();
  const SignedDevice ascii128(std::string(128, 'a'));
  EXPECT_TRUE(IdentityCrypto::verify(ascii128.answer(challenge), challenge, hostFingerprint));
  std::string threeByteLetters;
  for (int i = 0; i < 43; ++i) threeByteLetters += "\xE6\x97\xA5";  // 129 bytes
  const SignedDevice wide(threeByteLetters);
  EXPECT_FALSE(IdentityCrypto::verify(wide.answer(challenge), challenge, hostFingerprint));
}

TEST(IdentityCrypto, ConstantTimeEqualOnStrings) {
  EXPECT_TRUE(IdentityCrypto::constantTimeEqual("token", "token"));
  EXPECT_TRUE(IdentityCrypto::constantTimeEqual("", ""));
  EXPECT_FALSE(IdentityCrypto::constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(IdentityCrypto::constantTimeEqual("token", "token "));
  EXPECT_FALSE(IdentityCrypto::constantTimeEqual("", "x"));
}

// --- AuthorizationGate -------------------------------------------------------

constexpr WallTime cryptoNow = WallTime::fromReferenceSeconds(800'000'000);

void expectRefused(AuthorizationGate& gate, const Authentication& a, const Challenge& c,
                   WallTime now = cryptoNow) {
  const AuthorizationGate before = gate;
  try {
    gate.authorize(a, c, hostFingerprint, now);
    ADD_FAILURE() << "authorized";
  } catch (const ConnectionFault& f) {
    EXPECT_EQ(f.kind(), ConnectionFault::Kind::untrustedDevice);
    EXPECT_STREQ(f.what(), "Device not authorized.");
  }
  EXPECT_EQ(gate, before) << "a refusal changed the gate";
}

TEST(AuthorizationGate, TrustedDeviceIsAdmittedAndAnOpenWindowStaysOpen) {
  const SignedDevice device;
  AuthorizationGate gate({device.identity});
  gate.openPairing("token-for-someone-else", cryptoNow + std::chrono::seconds(60));
  const Challenge c = freshChallenge();
  EXPECT_FALSE(gate.authorize(device.answer(c), c, hostFingerprint, cryptoNow));
  EXPECT_EQ(gate.pairingToken, "token-for-someone-else");
}

TEST(AuthorizationGate, OneTokenEnrolsExactlyOneDevice) {
  AuthorizationGate gate;
  gate.openPairing("secret-token", cryptoNow + std::chrono::seconds(60));
  const SignedDevice first, second;
  const Challenge c = freshChallenge();
  EXPECT_TRUE(gate.authorize(first.answer(c, "secret-token"), c, hostFingerprint, cryptoNow));
  ASSERT_EQ(gate.devices.size(), 1u);
  EXPECT_EQ(gate.devices[0], first.identity);
  EXPECT_FALSE(gate.pairingToken.has_value());
  EXPECT_EQ(gate.expiresAt, AuthorizationGate::distantPast);
  expectRefused(gate, second.answer(c, "secret-token"), c);
  EXPECT_FALSE(gate.authorize(first.answer(c), c, hostFingerprint, cryptoNow)) << "now trusted";
}

TEST(AuthorizationGate, RefusalsAllLookAlike) {
  const SignedDevice trusted, stranger;
  const Challenge c = freshChallenge();
  // The stranger's identifier is on file, but with another key: not a match.
  DeviceIdentity sameIdOtherKey = trusted.identity;
  sameIdOtherKey.id = stranger.identity.id;
  AuthorizationGate gate({sameIdOtherKey});
  expectRefused(gate, stranger.answer(c), c);

  expectRefused(gate, stranger.answer(c, "secret-token"), c);  // no window open
  gate.openPairing("secret-token", cryptoNow + std::chrono::seconds(60));
  expectRefused(gate, stranger.answer(c), c);                  // no token presented
  expectRefused(gate, stranger.answer(c, "secret-tokeN"), c);  // wrong token
  expectRefused(gate, stranger.answer(c, "secret-token"), c,
                cryptoNow + std::chrono::seconds(60));  // deadline == now
  Authentication badSignature = stranger.answer(c, "secret-token");
  badSignature.signature.back() ^= 1;
  expectRefused(gate, badSignature, c);
  EXPECT_TRUE(gate.authorize(stranger.answer(c, "secret-token"), c, hostFingerprint,
                             cryptoNow + std::chrono::seconds(59)));
}

TEST(AuthorizationGate, RevokeRemovesEveryEntryOfTheIdentifier) {
  const SignedDevice a, b;
  DeviceIdentity aAgain = a.identity;
  aAgain.name = "renamed";
  AuthorizationGate gate({a.identity, b.identity, aAgain});
  gate.revoke("unknown");
  EXPECT_EQ(gate.devices.size(), 3u);
  gate.revoke(a.identity.id);
  EXPECT_EQ(gate.devices, std::vector{b.identity});
  gate.openPairing("t", cryptoNow);
  gate.closePairing();
  EXPECT_EQ(gate, AuthorizationGate({b.identity}));
}

}  // namespace
}  // namespace hx
