#include "core/trust/channel_hello.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"

namespace hx {
namespace {

constexpr WallTime helloNow = WallTime::fromUnixSeconds(1'750'000'000.25);
const std::string testToken = "pairing-token-of-at-least-32-bytes!!";

const crypto::P256PrivateKey& deviceKey() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}

// A greeting as a channel would send it, with signature and optional proof
// computed after any change the test makes.
ChannelHello greeting(const std::function<void(ChannelHello&)>& change = {},
                      bool withProof = true) {
  ChannelHello h;
  h.session = Uuid::random();
  h.publicKey = deviceKey().publicKey();
  h.sender = IdentityCrypto::fingerprint(h.publicKey);
  h.receiver = std::string(64, 'a');
  h.senderEndpoint = "chat";
  h.receiverEndpoint = "desktop";
  h.ephemeralKey = crypto::P256PrivateKey::generate().publicKey();
  h.timestamp = static_cast<std::int64_t>(helloNow.unixSeconds());
  if (change) change(h);
  const Bytes t = h.transcript();
  h.signature = deviceKey().sign(t);
  if (withProof) h.pairingProof = crypto::hmacSha256(bytesOf(testToken), t);
  return h;
}

bool accepted(const ChannelHello& h, const std::optional<Bytes>& key,
              const std::optional<std::string>& token, WallTime now = helloNow) {
  try {
    h.verify(key, token, now);
    return true;
  } catch (const ConnectionFault& f) {
    EXPECT_EQ(f.kind(), ConnectionFault::Kind::untrustedDevice);
    EXPECT_STREQ(f.what(), "Device not authorized.");
    return false;
  }
}

TEST(ChannelHello, BothTrustPathsAcceptAGoodGreeting) {
  const ChannelHello h = greeting();
  EXPECT_TRUE(accepted(h, deviceKey().publicKey(), std::nullopt));
  EXPECT_TRUE(accepted(h, std::nullopt, testToken));
  EXPECT_TRUE(h.provesPairingInvitation(testToken, helloNow));
}

TEST(ChannelHello, ClockSkewBoundIsExclusiveBothWays) {
  const ChannelHello h = greeting();
  const Bytes key = deviceKey().publicKey();
  const double t = static_cast<double>(h.timestamp);
  EXPECT_TRUE(accepted(h, key, std::nullopt, WallTime::fromUnixSeconds(t + 119.999)));
  EXPECT_TRUE(accepted(h, key, std::nullopt, WallTime::fromUnixSeconds(t - 119.999)));
  EXPECT_FALSE(accepted(h, key, std::nullopt, WallTime::fromUnixSeconds(t + 120)));
  EXPECT_FALSE(accepted(h, key, std::nullopt, WallTime::fromUnixSeconds(t - 120)));
}

TEST(ChannelHello, MalformedGreetingsAreRefused) {
  const std::pair<const char*, std::function<void(ChannelHello&)>> cases[] = {
      {"version 1", [](ChannelHello& h) { h.version = 1; }},
      {"upper-case sender",
       [](ChannelHello& h) {
         for (auto& c : h.sender) c = static_cast<char>(std::toupper(c));
       }},
      {"empty sender endpoint", [](ChannelHello& h) { h.senderEndpoint = ""; }},
      {"receiver endpoint in other case", [](ChannelHello& h) { h.receiverEndpoint = "Desktop"; }},
      {"unknown endpoint", [](ChannelHello& h) { h.senderEndpoint = "terminal"; }},
      {"ephemeral key off the curve", [](ChannelHello& h) { h.ephemeralKey[64] ^= 1; }},
      {"ephemeral key compressed", [](ChannelHello& h) { h.ephemeralKey.resize(33); }},
  };
  for (const auto& [name, change] : cases) {
    const ChannelHello h = greeting(change);
    EXPECT_FALSE(accepted(h, deviceKey().publicKey(), std::nullopt)) << name;
    EXPECT_FALSE(accepted(h, std::nullopt, testToken)) << name;
  }
}

TEST(ChannelHello, SignatureMustBePresentParseAndCoverEveryField) {
  ChannelHello unsigned_ = greeting();
  unsigned_.signature.reset();
  EXPECT_FALSE(accepted(unsigned_, deviceKey().publicKey(), std::nullopt));

  ChannelHello truncated = greeting();
  truncated.signature->pop_back();
  EXPECT_FALSE(accepted(truncated, deviceKey().publicKey(), std::nullopt));

  // Changed after signing: every covered field breaks the signature.
  const std::pair<const char*, std::function<void(ChannelHello&)>> edits[] = {
      {"session", [](ChannelHello& h) { h.session = Uuid::random(); }},
      {"receiver", [](ChannelHello& h) { h.receiver[0] = 'b'; }},
      {"endpoints", [](ChannelHello& h) { std::swap(h.senderEndpoint, h.receiverEndpoint); }},
      {"ephemeral key",
       [](ChannelHello& h) { h.ephemeralKey = crypto::P256PrivateKey::generate().publicKey(); }},
      {"timestamp", [](ChannelHello& h) { h.timestamp += 1; }},
      {"replyTo added", [](ChannelHello& h) { h.replyTo = Bytes(32, 1); }},
  };
  for (const auto& [name, edit] : edits) {
    ChannelHello h = greeting();
    edit(h);
    EXPECT_FALSE(accepted(h, deviceKey().publicKey(), std::nullopt)) << name;
  }
}

TEST(ChannelHello, TranscriptLeavesOutProofAndSignature) {
  const ChannelHello h = greeting();
  ChannelHello stripped = h;
  stripped.signature.reset();
  stripped.pairingProof = Bytes{1, 2, 3};
  EXPECT_EQ(stripped.transcript(), h.transcript());

  const Bytes t = h.transcript();
  const std::string text(t.begin() + DomainLabels::channelHello.size(), t.end());
  EXPECT_TRUE(text.starts_with(R"({"ephemeralKey":")")) << text;
  EXPECT_EQ(text.find("replyTo"), std::string::npos);
  EXPECT_EQ(text.find("pairingProof"), std::string::npos);
  EXPECT_NE(text.find(R"("timestamp":)" + std::to_string(h.timestamp) + R"(,"version":2})"),
            std::string::npos)
      << text;
  for (auto at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
    EXPECT_EQ(text[at - 1], '\\') << "unescaped solidus at " << at;
  }
}

TEST(ChannelHello, ExpectedKeyDecidesAloneWhenGiven) {
  ChannelHello noProof = greeting({}, false);
  EXPECT_TRUE(accepted(noProof, deviceKey().publicKey(), std::nullopt));
  ChannelHello wrongProof = greeting();
  wrongProof.pairingProof->at(0) ^= 1;
  EXPECT_TRUE(accepted(wrongProof, deviceKey().publicKey(), "some other token"));

  // A valid proof does not rescue a key other than the expected one.
  const Bytes otherKey = crypto::P256PrivateKey::generate().publicKey();
  EXPECT_FALSE(accepted(greeting(), otherKey, testToken));
}

TEST(ChannelHello, PairingPathNeedsTokenAndMatchingProof) {
  EXPECT_FALSE(accepted(greeting(), std::nullopt, std::nullopt));
  EXPECT_FALSE(accepted(greeting({}, false), std::nullopt, testToken));
  EXPECT_FALSE(accepted(greeting(), std::nullopt, testToken + "x"));
  EXPECT_FALSE(greeting().provesPairingInvitation(std::nullopt, helloNow));
  EXPECT_FALSE(greeting().provesPairingInvitation(testToken, helloNow + std::chrono::seconds(500)));
}

TEST(ChannelHello, JsonFormOmitsAbsentOptionalsAndRequiresTheRest) {
  ChannelHello h = greeting({}, false);
  const Json json = h.toJson();
  EXPECT_FALSE(json.contains("replyTo"));
  EXPECT_FALSE(json.contains("pairingProof"));
  EXPECT_EQ(json.at("session").get<std::string>(), h.session.toString());
  EXPECT_EQ(ChannelHello::fromJson(json), h);
  for (const char* key : {"version", "session", "sender", "receiver", "senderEndpoint",
                          "receiverEndpoint", "publicKey", "ephemeralKey", "timestamp"}) {
    Json missing = json;
    missing.erase(key);
    EXPECT_THROW(ChannelHello::fromJson(missing), DecodeError) << key;
  }
  Json wrongType = json;
  wrongType["timestamp"] = "1";
  EXPECT_THROW(ChannelHello::fromJson(wrongType), DecodeError);
}

}  // namespace
}  // namespace hx
