// The sealed channel against an independent implementation in Node
// (tests/support/channel_peer.mjs): greetings, key derivation and sealing must
// agree byte for byte in both roles and both directions.
#include <gtest/gtest.h>

#include <ctime>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/secure_relay_channel.h"
#include "tests/support/json_line_peer.h"

namespace hx {
namespace {

using test::JsonLinePeer;

const crypto::P256PrivateKey& interopHostKey() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}

WallTime interopNow() { return WallTime::fromUnixSeconds(static_cast<double>(std::time(nullptr)) + 0.5); }

Bytes interopText(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes fromBase64(const Json& value) { return base64Decode(value.get<std::string>()).value(); }

// Plaintexts of the sizes that matter: empty, small, one full envelope.
std::vector<Bytes> samplePlaintexts() {
  Bytes full(SecureRelayChannel::maxPlaintextBytes);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
  return {Bytes{}, interopText("{\"type\":\"ping\",\"path\":\"a/b\"}"), full};
}

// Each side seals every sample for the other, which must open it.
void exchangeMessages(SecureRelayChannel& ours, JsonLinePeer& node) {
  for (const Bytes& plaintext : samplePlaintexts()) {
    const Json sealed = node.request({{"op", "seal"}, {"plaintext", base64Encode(plaintext)}});
    EXPECT_EQ(ours.open(RelayEnvelope::fromJson(sealed.at("envelope"))), plaintext);

    const Json opened = node.request({{"op", "open"}, {"envelope", ours.seal(plaintext).toJson()}});
    ASSERT_TRUE(opened.contains("plaintext")) << opened.dump();
    EXPECT_EQ(fromBase64(opened["plaintext"]), plaintext);
  }
  const Json binding = node.request({{"op", "binding"}});
  EXPECT_EQ(fromBase64(binding["binding"]), ours.binding());
}

class ChannelInterop : public ::testing::Test {
 protected:
  JsonLinePeer node{test::nodeScript("channel_peer.mjs")};
  Json nodeIdentity = node.greeting();
  std::string nodeId = nodeIdentity["id"];
  Bytes nodeKey = fromBase64(nodeIdentity["publicKey"]);
  std::string hostId = IdentityCrypto::fingerprint(interopHostKey().publicKey());
};

TEST_F(ChannelInterop, HostInitiatesAndNodeResponds) {
  SecureRelayChannel host(interopHostKey(), nodeId, "desktop", "chat", std::nullopt, std::nullopt, interopNow());
  const Json hello = host.localHello().toJson();
  ASSERT_TRUE(node.request({{"op", "verify"},
                            {"hello", hello},
                            {"expectedKey", base64Encode(interopHostKey().publicKey())},
                            {"now", interopNow().unixSeconds()}})["ok"]);

  const Json reply = node.request({{"op", "hello"},
                                   {"peer", hostId},
                                   {"endpoint", "chat"},
                                   {"peerEndpoint", "desktop"},
                                   {"now", interopNow().unixSeconds()},
                                   {"respondingTo", hello}});
  host.accept(ChannelHello::fromJson(reply.at("hello")), nodeKey, interopNow());
  ASSERT_TRUE(host.ready());
  exchangeMessages(host, node);
}

TEST_F(ChannelInterop, NodeInitiatesAndHostResponds) {
  const Json hello = node.request({{"op", "hello"},
                                   {"peer", hostId},
                                   {"endpoint", "files"},
                                   {"peerEndpoint", "desktop"},
                                   {"now", interopNow().unixSeconds()}});
  const ChannelHello greeting = ChannelHello::fromJson(hello.at("hello"));
  greeting.verify(nodeKey, std::nullopt, interopNow());

  SecureRelayChannel host(interopHostKey(), nodeId, "desktop", "files", std::nullopt, greeting, interopNow());
  ASSERT_TRUE(node.request({{"op", "accept"},
                            {"hello", host.localHello().toJson()},
                            {"expectedKey", base64Encode(interopHostKey().publicKey())},
                            {"now", interopNow().unixSeconds()}})["ok"]);
  exchangeMessages(host, node);
}

// The pairing proof in both directions: a first-time device proves its
// invitation to the host, and the host's proof checks out in Node.
TEST_F(ChannelInterop, PairingProofsAgree) {
  const std::string token = "pairing/token+with=base64/characters";
  const Json hello = node.request({{"op", "hello"},
                                   {"peer", hostId},
                                   {"endpoint", "chat"},
                                   {"peerEndpoint", "desktop"},
                                   {"now", interopNow().unixSeconds()},
                                   {"pairingToken", token}});
  const ChannelHello greeting = ChannelHello::fromJson(hello.at("hello"));
  EXPECT_TRUE(greeting.provesPairingInvitation(token, interopNow()));
  EXPECT_FALSE(greeting.provesPairingInvitation(token + "x", interopNow()));

  SecureRelayChannel host(interopHostKey(), nodeId, "desktop", "chat", token, std::nullopt, interopNow());
  const Json ours = host.localHello().toJson();
  EXPECT_TRUE(node.request({{"op", "verify"},
                            {"hello", ours},
                            {"pairingToken", token},
                            {"now", interopNow().unixSeconds()}})["ok"]);
  EXPECT_FALSE(node.request({{"op", "verify"},
                             {"hello", ours},
                             {"pairingToken", "other"},
                             {"now", interopNow().unixSeconds()}})["ok"]);
}

// What Node refuses, C++ must refuse too: a tampered greeting and an envelope
// sealed under the other direction's key.
TEST_F(ChannelInterop, BothSidesRefuseTheSameTampering) {
  SecureRelayChannel host(interopHostKey(), nodeId, "desktop", "chat", std::nullopt, std::nullopt, interopNow());
  Json tampered = host.localHello().toJson();
  tampered["receiverEndpoint"] = "files";
  EXPECT_FALSE(node.request({{"op", "verify"},
                             {"hello", tampered},
                             {"expectedKey", base64Encode(interopHostKey().publicKey())},
                             {"now", interopNow().unixSeconds()}})["ok"]);
  EXPECT_THROW(ChannelHello::fromJson(tampered).verify(interopHostKey().publicKey(), std::nullopt, interopNow()),
               ConnectionFault);

  const Json reply = node.request({{"op", "hello"},
                                   {"peer", hostId},
                                   {"endpoint", "chat"},
                                   {"peerEndpoint", "desktop"},
                                   {"now", interopNow().unixSeconds()},
                                   {"respondingTo", host.localHello().toJson()}});
  host.accept(ChannelHello::fromJson(reply.at("hello")), nodeKey, interopNow());
  // An envelope the host sealed for Node, handed back to the host, was made
  // under the wrong direction's key.
  RelayEnvelope mine = host.seal(interopText("echo"));
  EXPECT_THROW(host.open(mine), crypto::AuthenticationFailure);
  const Json opened = node.request({{"op", "open"}, {"envelope", mine.toJson()}});
  EXPECT_EQ(fromBase64(opened.at("plaintext")), interopText("echo"));
}

}  // namespace
}  // namespace hx
