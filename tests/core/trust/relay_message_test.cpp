#include "core/trust/relay_message.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"

namespace hx {
namespace {

const Bytes testKey = crypto::P256PrivateKey::generate().publicKey();

TEST(RelayMessage, BareMessageEncodesOnlyItsType) {
  EXPECT_EQ(encodeJson(RelayMessage("devices")), R"({"type":"devices"})");
}

TEST(RelayMessage, NullReadsAsAbsentAndTypeIsRequired) {
  const auto m = decodeJson<RelayMessage>(R"({"type":"challenge","nonce":null,"extra":1})");
  EXPECT_EQ(m.type, "challenge");
  EXPECT_FALSE(m.nonce.has_value());
  EXPECT_THROW(decodeJson<RelayMessage>(R"({"nonce":"abc"})"), DecodeError);
}

TEST(RelayMessage, RouteWithDevicesIceAndCountsRoundTrips) {
  RelayMessage m("route");
  m.to = std::string(64, 'a');
  m.toEndpoint = "chat";
  m.payload = Bytes{'{', '}', 0xFF};
  m.devices = std::vector{RelayDevice::make("Phone", testKey, std::string(64, 'b'))};
  m.ice = std::vector{RelayICE{.urls = {"stun:a", "turn:b"}, .username = "u"}};
  m.counts = std::map<std::string, std::int64_t>{{"min", INT64_MIN}, {"max", INT64_MAX}};
  const std::string text = encodeJson(m);
  EXPECT_NE(text.find(R"("payload":"e33/")"), std::string::npos) << text;
  EXPECT_EQ(decodeJson<RelayMessage>(text), m);
}

TEST(RelayMessage, WrongJsonTypesFailTheWholeMessage) {
  const char* cases[] = {
      R"({"type":7})",
      R"({"type":"route","payload":"not base64!"})",
      R"({"type":"x","counts":{"a":9223372036854775808}})",
      R"({"type":"x","counts":{"a":1.5}})",
      R"({"type":"x","counts":{"a":"1"}})",
      R"({"type":"ice","ice":[{"username":"u"}]})",
      R"({"type":"ice","ice":[{"urls":"stun:a"}]})",
      R"({"type":"ready","device":{"id":"a","name":"n","publicKey":"","hostID":"a"}})",
  };
  for (const char* text : cases) EXPECT_THROW(decodeJson<RelayMessage>(text), DecodeError) << text;
}

TEST(RelayDevice, MissingModelStaysAbsentThroughARoundTrip) {
  const RelayDevice host = RelayDevice::make("Studio", testKey);
  const std::string text = encodeJson(host);
  EXPECT_EQ(text.find("hardwareModel"), std::string::npos);
  EXPECT_EQ(decodeJson<RelayDevice>(text), host);

  RelayDevice withModel = host;
  withModel.hardwareModel = "Mac14,3";
  EXPECT_NE(withModel, host);
}

TEST(RelayDevice, MakeDerivesIdAndRole) {
  const RelayDevice host = RelayDevice::make("Studio", testKey);
  EXPECT_EQ(host.id, IdentityCrypto::fingerprint(testKey));
  EXPECT_EQ(host.role, "host");
  EXPECT_EQ(host.hostID, host.id);
  EXPECT_FALSE(host.hardwareModel.has_value());

  // A client keeps the host identifier it was given, even its own id.
  const RelayDevice client = RelayDevice::make("Phone", testKey, host.id);
  EXPECT_EQ(client.role, "client");
  EXPECT_EQ(client.hostID, host.id);
}

TEST(RelayMessage, ChallengeTranscriptLayout) {
  const std::string label(DomainLabels::relayChallenge);
  const Bytes t = RelayMessage::transcript("N0nce", "abc", "desktop");
  EXPECT_EQ(std::string(t.begin(), t.end()), label + "N0nce/abc/desktop");
  const Bytes empty = RelayMessage::transcript("", "abc", "chat");
  EXPECT_EQ(std::string(empty.begin(), empty.end()), label + "/abc/chat");
}

}  // namespace
}  // namespace hx
