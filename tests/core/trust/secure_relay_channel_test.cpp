#include "core/trust/secure_relay_channel.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/protocol/connection_fault.h"
#include "core/trust/identity_crypto.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using FaultKind = ConnectionFault::Kind;
constexpr WallTime channelNow = WallTime::fromUnixSeconds(1'750'000'000.75);

const crypto::P256PrivateKey& hostKey() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}
const crypto::P256PrivateKey& phoneKey() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}
std::string idOf(const crypto::P256PrivateKey& key) {
  return IdentityCrypto::fingerprint(key.publicKey());
}

// The phone's "chat" endpoint opens a channel to the host's "desktop" endpoint.
std::unique_ptr<SecureRelayChannel> phoneInitiator(WallTime now = channelNow) {
  return std::make_unique<SecureRelayChannel>(phoneKey(), idOf(hostKey()), "chat", "desktop",
                                              std::nullopt, std::nullopt, now);
}
std::unique_ptr<SecureRelayChannel> hostResponder(const ChannelHello& hello,
                                                  WallTime now = channelNow) {
  return std::make_unique<SecureRelayChannel>(hostKey(), idOf(phoneKey()), "desktop", "chat",
                                              std::nullopt, hello, now);
}

struct OpenPair {
  std::unique_ptr<SecureRelayChannel> phone = phoneInitiator();
  std::unique_ptr<SecureRelayChannel> host = hostResponder(phone->localHello());
  OpenPair() { phone->accept(host->localHello(), hostKey().publicKey(), channelNow); }
};

std::optional<FaultKind> faultOf(const std::function<void()>& action) {
  return test::faultKindOf<ConnectionFault>(action);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SecureRelayChannel, HandshakeDerivesMatchingKeysInBothDirections) {
  auto phone = phoneInitiator();
  EXPECT_FALSE(phone->ready());
  EXPECT_EQ(phone->localHello().timestamp, 1'750'000'000);
  EXPECT_FALSE(phone->localHello().replyTo);
  phone->localHello().verify(phoneKey().publicKey(), std::nullopt, channelNow);

  auto host = hostResponder(phone->localHello());
  EXPECT_TRUE(host->ready());
  EXPECT_EQ(host->localHello().session, phone->localHello().session);
  EXPECT_EQ(host->localHello().replyTo, crypto::sha256(phone->localHello().transcript()));

  phone->accept(host->localHello(), hostKey().publicKey(), channelNow);
  ASSERT_TRUE(phone->ready());
  EXPECT_EQ(phone->binding(), host->binding());
  EXPECT_EQ(phone->binding().size(), 32u);

  const RelayEnvelope up = phone->seal(text("offer"));
  EXPECT_EQ(up.type, "sealed");
  EXPECT_EQ(up.sequence, 1u);
  EXPECT_FALSE(up.hello);
  EXPECT_EQ(host->open(up), text("offer"));
  const RelayEnvelope down = host->seal(text("answer"));
  EXPECT_EQ(down.sequence, 1u);
  EXPECT_EQ(phone->open(down), text("answer"));
}

TEST(SecureRelayChannel, EachDirectionHasItsOwnKey) {
  OpenPair pair;
  const RelayEnvelope mine = pair.phone->seal(text("echo"));
  EXPECT_THROW(pair.phone->open(mine), crypto::AuthenticationFailure) << "reflected back";
  EXPECT_EQ(pair.host->open(mine), text("echo"));
}

TEST(SecureRelayChannel, PlaintextSizeLimits) {
  OpenPair pair;
  const RelayEnvelope full = pair.phone->seal(Bytes(65536, 7));
  EXPECT_EQ(full.ciphertext->size(), 65536u + 16);
  EXPECT_EQ(pair.host->open(full), Bytes(65536, 7));

  try {
    pair.phone->seal(Bytes(65537, 7));
    ADD_FAILURE();
  } catch (const ConnectionFault& f) {
    EXPECT_STREQ(f.what(), "Message too large.");
  }
  EXPECT_EQ(pair.phone->sent(), 1u) << "a refusal moved the counter";

  const RelayEnvelope empty = pair.phone->seal({});
  EXPECT_EQ(empty.sequence, 2u);
  EXPECT_EQ(empty.ciphertext->size(), 16u);
  EXPECT_TRUE(pair.host->open(empty).empty());
}

TEST(SecureRelayChannel, MalformedOrOutOfOrderEnvelopesAreStale) {
  OpenPair pair;
  const RelayEnvelope good = pair.phone->seal(text("one"));
  std::vector<std::pair<const char*, RelayEnvelope>> cases;
  auto add = [&](const char* name, auto change) {
    RelayEnvelope e = good;
    change(e);
    cases.emplace_back(name, std::move(e));
  };
  add("sequence 0", [](RelayEnvelope& e) { e.sequence = 0; });
  add("sequence 2", [](RelayEnvelope& e) { e.sequence = 2; });
  add("no sequence", [](RelayEnvelope& e) { e.sequence.reset(); });
  add("no ciphertext", [](RelayEnvelope& e) { e.ciphertext.reset(); });
  add("15-byte ciphertext", [](RelayEnvelope& e) { e.ciphertext->resize(15); });
  add("65553-byte ciphertext", [](RelayEnvelope& e) { e.ciphertext->resize(65553); });
  add("type hello", [](RelayEnvelope& e) { e.type = "hello"; });
  for (const auto& [name, envelope] : cases) {
    EXPECT_EQ(faultOf([&] { pair.host->open(envelope); }), FaultKind::staleSession) << name;
  }
  EXPECT_EQ(pair.host->received(), 0u);
  EXPECT_EQ(pair.host->open(good), text("one")) << "refusals changed the channel";
}

TEST(SecureRelayChannel, ReplayReorderAndTamperingLeaveTheNextEnvelopeOpenable) {
  OpenPair pair;
  const RelayEnvelope first = pair.phone->seal(text("first"));
  const RelayEnvelope second = pair.phone->seal(text("second"));

  EXPECT_EQ(faultOf([&] { pair.host->open(second); }), FaultKind::staleSession) << "reordered";
  RelayEnvelope tampered = first;
  tampered.ciphertext->front() ^= 1;
  EXPECT_THROW(pair.host->open(tampered), crypto::AuthenticationFailure);
  RelayEnvelope badTag = first;
  badTag.ciphertext->back() ^= 1;
  EXPECT_THROW(pair.host->open(badTag), crypto::AuthenticationFailure);

  EXPECT_EQ(pair.host->open(first), text("first"));
  try {
    pair.host->open(first);
    ADD_FAILURE() << "replay opened";
  } catch (const ConnectionFault& f) {
    EXPECT_STREQ(f.what(), "Reconnect.");
  }
  EXPECT_EQ(pair.host->open(second), text("second"));
}

TEST(SecureRelayChannel, InitiatorIsUnusableUntilAccepted) {
  auto phone = phoneInitiator();
  EXPECT_EQ(faultOf([&] { phone->seal(text("x")); }), FaultKind::oversizedMessage);
  RelayEnvelope e("sealed");
  e.sequence = 1;
  e.ciphertext = Bytes(16, 0);
  EXPECT_EQ(faultOf([&] { phone->open(e); }), FaultKind::staleSession);
}

TEST(SecureRelayChannel, AcceptRefusesRepliesThatDoNotAnswerThisGreeting) {
  auto phone = phoneInitiator();
  const auto host = hostResponder(phone->localHello());
  const Bytes hostPublic = hostKey().publicKey();

  // Another greeting of the same phone, answered by the host: valid, but not ours.
  const auto otherPhone = phoneInitiator();
  const auto otherReply = hostResponder(otherPhone->localHello());
  ChannelHello noReplyTo = host->localHello();
  noReplyTo.replyTo.reset();

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"reply to another greeting",
       [&] { phone->accept(otherReply->localHello(), hostPublic, channelNow); }},
      {"reply without replyTo", [&] { phone->accept(noReplyTo, hostPublic, channelNow); }},
      {"reply my own greeting", [&] { phone->accept(phone->localHello(), hostPublic, channelNow); }},
      {"wrong trusted key",
       [&] { phone->accept(host->localHello(), phoneKey().publicKey(), channelNow); }},
      {"reply too old",
       [&] { phone->accept(host->localHello(), hostPublic, channelNow + std::chrono::seconds(120)); }},
      {"reply from the future",
       [&] { phone->accept(host->localHello(), hostPublic, channelNow - std::chrono::seconds(121)); }},
  };
  for (const auto& [name, action] : cases) {
    EXPECT_EQ(faultOf(action), FaultKind::untrustedDevice) << name;
    EXPECT_FALSE(phone->ready()) << name;
  }
  phone->accept(host->localHello(), hostPublic, channelNow);
  EXPECT_EQ(faultOf([&] { phone->accept(host->localHello(), hostPublic, channelNow); }),
            FaultKind::untrustedDevice)
      << "second accept";
  EXPECT_EQ(faultOf([&] { host->accept(phone->localHello(), hostPublic, channelNow); }),
            FaultKind::untrustedDevice)
      << "responders are ready at birth";
}

TEST(SecureRelayChannel, ResponderRefusesGreetingsNotMeantForIt) {
  const auto phone = phoneInitiator();
  const auto host = hostResponder(phone->localHello());
  const crypto::P256PrivateKey stranger = crypto::P256PrivateKey::generate();
  const auto build = [](const crypto::P256PrivateKey& key, std::string peer, std::string endpoint,
                        std::string peerEndpoint, const ChannelHello& hello) {
    SecureRelayChannel(key, std::move(peer), std::move(endpoint), std::move(peerEndpoint),
                       std::nullopt, hello, channelNow);
  };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a reply",
       [&] { build(phoneKey(), idOf(hostKey()), "chat", "desktop", host->localHello()); }},
      {"addressed to another device",
       [&] { build(stranger, idOf(phoneKey()), "desktop", "chat", phone->localHello()); }},
      {"from another peer",
       [&] { build(hostKey(), idOf(stranger), "desktop", "chat", phone->localHello()); }},
      {"for another endpoint",
       [&] { build(hostKey(), idOf(phoneKey()), "files", "chat", phone->localHello()); }},
      {"from another endpoint",
       [&] { build(hostKey(), idOf(phoneKey()), "desktop", "files", phone->localHello()); }},
  };
  for (const auto& [name, action] : cases) {
    EXPECT_EQ(faultOf(action), FaultKind::untrustedDevice) << name;
  }
}

TEST(SecureRelayChannel, FirstPairingGreetingCarriesTheProof) {
  const std::string token = "a-pairing-token-of-forty-three-characters!";
  SecureRelayChannel phone(phoneKey(), idOf(hostKey()), "chat", "desktop", token, std::nullopt,
                           channelNow);
  EXPECT_TRUE(phone.localHello().provesPairingInvitation(token, channelNow));
  EXPECT_FALSE(phone.localHello().provesPairingInvitation(token + "?", channelNow));
  EXPECT_FALSE(phoneInitiator()->localHello().pairingProof);
}

}  // namespace
}  // namespace hx
