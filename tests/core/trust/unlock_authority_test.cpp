#include "core/trust/unlock_authority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_fault.h"
#include "core/trust/crypto.h"
#include "tests/support/fault_kind.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

using UseKind = LockedUseFault::Kind;

constexpr WallTime wallTime = WallTime::fromReferenceSeconds(787000000);  // any day will do

template <class F>
std::optional<UseKind> faultOf(F&& call) {
  return test::faultKindOf<LockedUseFault>(std::forward<F>(call));
}

UnlockBinding binding(std::string deviceID = "phone") {
  return {.hostID = "5f1d/host",
          .deviceID = std::move(deviceID),
          .userID = 501,
          .loginSessionID = 100017,
          .connectionID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
          .requestID = *Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0")};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A device whose unlock key is made and used by Node's crypto, which builds
// the signed bytes of a challenge on its own.
class NodeDevice {
 public:
  NodeDevice() {
    const auto out = run("--new-key");
    EXPECT_EQ(out.size(), 2u);
    if (out.size() == 2) {
      publicKey = base64Decode(out[0]).value_or(Bytes{});
      privateKey_ = out[1];
    }
  }

  Bytes sign(const UnlockChallenge& challenge) const {
    const auto out = run("'" + encodeJson(challenge) + "' '" + privateKey_ + "'");
    EXPECT_EQ(out.size(), 3u);
    if (out.size() != 3) return {};
    EXPECT_EQ(base64Decode(out[1]), publicKey) << "Node signed with another key";
    return base64Decode(out[2]).value_or(Bytes{});
  }

  Bytes publicKey;

 private:
  static std::vector<std::string> run(const std::string& arguments) {
    int status = -1;
    const std::string out = test::runCommand(
        "node '" + (test::sourceRoot() / "tests/support/unlock_signing.mjs").string() + "' " +
            arguments,
        &status);
    EXPECT_EQ(status, 0) << out;
    return lines(out);
  }

  std::string privateKey_;
};

// A device whose key stays in this process, for the rules that do not turn on
// who made the signature.
struct LocalDevice {
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  UnlockProof prove(const UnlockChallenge& c) const { return {c, key.sign(c.signingData())}; }
};

// Each way of altering one field of a challenge.
const std::vector<std::pair<const char*, std::function<void(UnlockChallenge&)>>>& alterations() {
  static const std::vector<std::pair<const char*, std::function<void(UnlockChallenge&)>>> all = {
      {"hostID", [](UnlockChallenge& c) { c.binding.hostID += "x"; }},
      {"deviceID", [](UnlockChallenge& c) { c.binding.deviceID = "tablet"; }},
      {"userID", [](UnlockChallenge& c) { c.binding.userID += 1; }},
      {"loginSessionID", [](UnlockChallenge& c) { c.binding.loginSessionID += 1; }},
      {"connectionID",
       [](UnlockChallenge& c) {
         c.binding.connectionID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FE");
       }},
      {"requestID",
       [](UnlockChallenge& c) {
         c.binding.requestID = *Uuid::parse("1E984725-C51C-4BF4-9960-E1C80E27ABA0");
       }},
      {"nonce", [](UnlockChallenge& c) { c.nonce[31] ^= 0x01; }},
      {"expiresAt", [](UnlockChallenge& c) { c.expiresAt = c.expiresAt + 1s; }},
  };
  return all;
}

TEST(UnlockAuthority, AProofSignedWithANodeKeyAuthorizesItsBinding) {
  const NodeDevice device;
  UnlockAuthority authority;
  authority.approve("phone", device.publicKey);

  const UnlockChallenge challenge = authority.begin(binding(), monotonicAt(1000), wallTime);
  EXPECT_EQ(challenge.binding, binding());
  EXPECT_EQ(challenge.nonce.size(), 32u);
  EXPECT_EQ(challenge.expiresAt, wallTime + 60s);
  EXPECT_EQ(authority.pending(), challenge);
  EXPECT_EQ(authority.deadline(), monotonicAt(1060));

  // The proof travels as JSON, as it does from the device.
  const UnlockProof proof =
      decodeJson<UnlockProof>(encodeJson(UnlockProof{challenge, device.sign(challenge)}));
  authority.verify(proof, binding(), monotonicAt(1059.9));
  EXPECT_EQ(authority.authorized(), binding());
  EXPECT_FALSE(authority.pending());
  EXPECT_FALSE(authority.permitConsumed());

  // Replayed: the challenge is gone, and a new one is not issued meanwhile.
  EXPECT_EQ(faultOf([&] { authority.verify(proof, binding(), monotonicAt(1060)); }), UseKind::stale);
  EXPECT_EQ(faultOf([&] { authority.begin(binding(), monotonicAt(1100), wallTime); }), UseKind::busy);
  EXPECT_EQ(authority.authorized(), binding());
}

TEST(UnlockAuthority, AnAlteredEchoIsStaleAndLeavesTheChallengeUsable) {
  const NodeDevice device;
  UnlockAuthority authority({{"phone", device.publicKey}});
  const UnlockChallenge challenge = authority.begin(binding(), monotonicAt(1000), wallTime);
  const Bytes signature = device.sign(challenge);

  auto expectStale = [&](const std::string& what, const UnlockProof& proof,
                         const UnlockBinding& asked) {
    EXPECT_EQ(faultOf([&] { authority.verify(proof, asked, monotonicAt(1001)); }), UseKind::stale)
        << what;
    EXPECT_EQ(authority.pending(), challenge) << what << " spent the challenge";
  };
  for (const auto& [field, alter] : alterations()) {
    UnlockProof proof{challenge, signature};
    alter(proof.challenge);
    expectStale(std::string("echo with another ") + field, proof, binding());
  }
  UnlockProof lastBit{challenge, signature};
  lastBit.challenge.expiresAt =
      WallTime::fromReferenceSeconds(std::nextafter(challenge.expiresAt.referenceSeconds(), INFINITY));
  expectStale("expiresAt one bit later", lastBit, binding());

  // The right echo, asked for from another connection or for another request.
  for (const auto& [field, alter] : alterations()) {
    UnlockChallenge other = challenge;
    alter(other);
    if (other.binding == challenge.binding) continue;
    expectStale(std::string("asked with another ") + field, {challenge, signature}, other.binding);
  }

  authority.verify({challenge, signature}, binding(), monotonicAt(1001));
  EXPECT_EQ(authority.authorized(), binding());
}

TEST(UnlockAuthority, ASignatureOverAnyOtherFieldIsDeniedAndSpendsTheChallenge) {
  const NodeDevice device;
  const NodeDevice stranger;
  UnlockAuthority authority({{"phone", device.publicKey}});

  struct Case {
    std::string name;
    std::function<Bytes(const UnlockChallenge&)> sign;
  };
  std::vector<Case> cases;
  for (const auto& [field, alter] : alterations()) {
    cases.push_back({std::string("signed with another ") + field, [&](const UnlockChallenge& c) {
                       UnlockChallenge signedOne = c;
                       alter(signedOne);
                       return device.sign(signedOne);
                     }});
  }
  cases.push_back(
      {"signed by an unapproved key", [&](const UnlockChallenge& c) { return stranger.sign(c); }});
  cases.push_back({"signature with a flipped bit", [&](const UnlockChallenge& c) {
                     Bytes s = device.sign(c);
                     s[s.size() / 2] ^= 0x01;
                     return s;
                   }});
  cases.push_back({"truncated signature", [&](const UnlockChallenge& c) {
                     Bytes s = device.sign(c);
                     s.pop_back();
                     return s;
                   }});
  cases.push_back({"empty signature", [](const UnlockChallenge&) { return Bytes{}; }});
  cases.push_back({"raw r|s instead of DER", [](const UnlockChallenge&) { return Bytes(64, 1); }});

  MonotonicTime now = monotonicAt(1000);
  for (const Case& c : cases) {
    const UnlockChallenge challenge = authority.begin(binding(), now, wallTime);
    const UnlockProof proof{challenge, c.sign(challenge)};
    EXPECT_EQ(faultOf([&] { authority.verify(proof, binding(), now + 1s); }), UseKind::denied)
        << c.name;
    EXPECT_FALSE(authority.pending()) << c.name;
    EXPECT_FALSE(authority.authorized()) << c.name;
    EXPECT_EQ(faultOf([&] { authority.verify(proof, binding(), now + 2s); }), UseKind::stale)
        << c.name << " replayed";
    now += 10s;
  }

  // One attempt per challenge: after a refusal even a good proof comes too late.
  const UnlockChallenge challenge = authority.begin(binding(), now, wallTime);
  EXPECT_EQ(faultOf([&] { authority.verify({challenge, {}}, binding(), now + 1s); }), UseKind::denied);
  const UnlockProof good{challenge, device.sign(challenge)};
  EXPECT_EQ(faultOf([&] { authority.verify(good, binding(), now + 2s); }), UseKind::stale);
}

TEST(UnlockAuthority, ExpiredAndReplacedChallenges) {
  const NodeDevice device;
  UnlockAuthority authority({{"phone", device.publicKey}});

  // 60 s after issue the proof is expired, and the spent challenge is then stale.
  const UnlockChallenge late = authority.begin(binding(), monotonicAt(1000), wallTime);
  const UnlockProof lateProof{late, device.sign(late)};
  EXPECT_EQ(faultOf([&] { authority.verify(lateProof, binding(), monotonicAt(1060)); }),
            UseKind::expired);
  EXPECT_EQ(faultOf([&] { authority.verify(lateProof, binding(), monotonicAt(1060)); }),
            UseKind::stale);
  EXPECT_FALSE(authority.authorized());

  // Unanswered: busy for 60 s, then replaced by a fresh nonce; the old proof
  // no longer fits.
  const UnlockChallenge first = authority.begin(binding(), monotonicAt(2000), wallTime);
  EXPECT_EQ(faultOf([&] { authority.begin(binding(), monotonicAt(2059), wallTime + 59s); }),
            UseKind::busy);
  EXPECT_EQ(authority.pending(), first);
  const UnlockChallenge second = authority.begin(binding(), monotonicAt(2060), wallTime + 60s);
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_EQ(authority.deadline(), monotonicAt(2120));
  const UnlockProof oldProof{first, device.sign(first)};
  EXPECT_EQ(faultOf([&] { authority.verify(oldProof, binding(), monotonicAt(2061)); }),
            UseKind::stale);
  authority.verify({second, device.sign(second)}, binding(), monotonicAt(2061));
  EXPECT_EQ(authority.authorized(), binding());
}

TEST(UnlockAuthority, BeginNeedsAnApprovedKeyAndNoLatch) {
  const LocalDevice device;
  UnlockAuthority authority({{"phone", device.key.publicKey()}});
  EXPECT_EQ(faultOf([&] { authority.begin(binding("tablet"), monotonicAt(1000), wallTime); }),
            UseKind::denied);
  EXPECT_FALSE(authority.pending());

  authority.localInput();
  EXPECT_TRUE(authority.requiresLocalUnlock());
  EXPECT_EQ(faultOf([&] { authority.begin(binding(), monotonicAt(1000), wallTime); }),
            UseKind::localUnlockRequired);
  EXPECT_EQ(faultOf([&] { authority.begin(binding("tablet"), monotonicAt(1000), wallTime); }),
            UseKind::localUnlockRequired);
  authority.confirmLocalRecovery();
  EXPECT_FALSE(authority.requiresLocalUnlock());

  const UnlockChallenge challenge = authority.begin(binding(), monotonicAt(1000), wallTime);
  authority.verify(device.prove(challenge), binding(), monotonicAt(1001));
  authority.arm(true, monotonicAt(1002));
  EXPECT_TRUE(authority.consume(501, 100017, monotonicAt(1003)));
  // Still authorized after use: no new unlock until this one is cleared.
  EXPECT_EQ(faultOf([&] { authority.begin(binding(), monotonicAt(1004), wallTime); }), UseKind::busy);
  authority.cancel("phone");
  EXPECT_NO_THROW(authority.begin(binding(), monotonicAt(1005), wallTime));
}

TEST(UnlockAuthority, ArmOnceWithProtectionWhileAuthorized) {
  const LocalDevice device;
  UnlockAuthority authority({{"phone", device.key.publicKey()}});
  EXPECT_EQ(faultOf([&] { authority.arm(true, monotonicAt(999)); }), UseKind::stale)
      << "nothing authorized";
  const UnlockChallenge challenge = authority.begin(binding(), monotonicAt(1000), wallTime);
  EXPECT_EQ(faultOf([&] { authority.arm(true, monotonicAt(1000)); }), UseKind::stale)
      << "only challenged";
  authority.verify(device.prove(challenge), binding(), monotonicAt(1001));

  EXPECT_EQ(faultOf([&] { authority.arm(false, monotonicAt(1002)); }), UseKind::protectionMissing);
  EXPECT_FALSE(authority.permitDeadline());
  authority.arm(true, monotonicAt(1002));
  EXPECT_EQ(authority.permitDeadline(), monotonicAt(1012));
  EXPECT_EQ(faultOf([&] { authority.arm(true, monotonicAt(1003)); }), UseKind::stale)
      << "already armed";
  EXPECT_EQ(faultOf([&] { authority.arm(false, monotonicAt(1003)); }), UseKind::stale)
      << "already armed";

  // A permit that ran out stays armed: it cannot be armed again for this proof.
  EXPECT_FALSE(authority.consume(501, 100017, monotonicAt(1012)));
  EXPECT_EQ(authority.permitDeadline(), monotonicAt(1012));
  EXPECT_EQ(faultOf([&] { authority.arm(true, monotonicAt(1013)); }), UseKind::stale);

  authority.localInput();
  EXPECT_FALSE(authority.authorized());
  EXPECT_EQ(faultOf([&] { authority.arm(true, monotonicAt(1014)); }), UseKind::stale) << "latched";
  EXPECT_FALSE(authority.consume(501, 100017, monotonicAt(1014)));
}

TEST(UnlockAuthority, KeyChangesRevokeAndCancelEndOnlyTheirDevicesUnlock) {
  const LocalDevice device;
  const LocalDevice other;
  auto authorizedAuthority = [&] {
    UnlockAuthority a({{"phone", device.key.publicKey()}, {"tablet", other.key.publicKey()}});
    a.verify(device.prove(a.begin(binding(), monotonicAt(1000), wallTime)), binding(),
             monotonicAt(1001));
    a.arm(true, monotonicAt(1002));
    return a;
  };
  const UnlockAuthority armed = authorizedAuthority();

  Bytes offCurve = device.key.publicKey();
  offCurve[64] ^= 0x01;
  Bytes compressed(device.key.publicKey().begin(), device.key.publicKey().begin() + 33);
  compressed[0] = 0x02;
  for (const auto& [name, key] : std::vector<std::pair<const char*, Bytes>>{
           {"empty", {}},
           {"64 bytes", Bytes(device.key.publicKey().begin() + 1, device.key.publicKey().end())},
           {"66 bytes",
            [&] {
              Bytes k = device.key.publicKey();
              k.push_back(0);
              return k;
            }()},
           {"compressed point", compressed},
           {"off the curve", offCurve}}) {
    UnlockAuthority a = armed;
    EXPECT_EQ(faultOf([&] { a.approve("phone", key); }), UseKind::invalidKey) << name;
    EXPECT_EQ(faultOf([&] { a.approve("laptop", key); }), UseKind::invalidKey) << name;
    EXPECT_EQ(a, armed) << name;
  }

  struct Case {
    const char* name;
    std::function<void(UnlockAuthority&)> act;
    bool endsUnlock;
  };
  const Case cases[] = {
      {"approve the same key again",
       [&](UnlockAuthority& a) { a.approve("phone", device.key.publicKey()); }, false},
      {"approve another key for the device",
       [&](UnlockAuthority& a) { a.approve("phone", other.key.publicKey()); }, true},
      {"approve a key for another device",
       [&](UnlockAuthority& a) { a.approve("laptop", other.key.publicKey()); }, false},
      {"revoke the device", [](UnlockAuthority& a) { a.revoke("phone"); }, true},
      {"revoke another device", [](UnlockAuthority& a) { a.revoke("tablet"); }, false},
      {"cancel the device", [](UnlockAuthority& a) { a.cancel("phone"); }, true},
      {"cancel another device", [](UnlockAuthority& a) { a.cancel("tablet"); }, false},
      {"cancel any", [](UnlockAuthority& a) { a.cancel(); }, true},
  };
  for (const auto& c : cases) {
    UnlockAuthority a = armed;
    c.act(a);
    EXPECT_EQ(a.authorized().has_value(), !c.endsUnlock) << c.name;
    EXPECT_EQ(a.permitDeadline().has_value(), !c.endsUnlock) << c.name;
    EXPECT_FALSE(a.requiresLocalUnlock()) << c.name;
  }

  // The same rules reach a challenge that is still pending.
  UnlockAuthority pending({{"phone", device.key.publicKey()}});
  pending.begin(binding(), monotonicAt(1000), wallTime);
  pending.cancel("tablet");
  EXPECT_TRUE(pending.pending());
  pending.revoke("phone");
  EXPECT_FALSE(pending.pending());
  EXPECT_FALSE(pending.approvedKeys().contains("phone"));
}

}  // namespace
}  // namespace hx
