#include "core/protocol/handshake.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/domain_labels.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

TEST(ProtocolLimits, TransferAllowanceIsFileLimitPlus128KiB) {
  EXPECT_EQ(ProtocolLimits::clipboardTransferBytes - ProtocolLimits::clipboardFileBytes, 131072);
  EXPECT_EQ(ProtocolLimits::dataChannelBytes, 49152);
  EXPECT_EQ(ProtocolLimits::frameBytes, 2097152);
}

TEST(ConnectionFault, TextsAndEquality) {
  const std::pair<ConnectionFault, std::string_view> cases[] = {
      {ConnectionFault::unavailable("Host is busy."), "Host is busy."},
      {ConnectionFault::invalidMessage(), "Invalid message."},
      {ConnectionFault::unsupportedVersion(), "Update the app."},
      {ConnectionFault::oversizedMessage(), "Message too large."},
      {ConnectionFault::expiredPairing(), "Code expired."},
      {ConnectionFault::untrustedDevice(), "Device not authorized."},
      {ConnectionFault::staleSession(), "Reconnect."},
      {ConnectionFault::invalidCoordinate(), "Invalid input."},
  };
  for (const auto& [fault, text] : cases) {
    EXPECT_EQ(fault.what(), text);
    EXPECT_EQ(fault.errorDescription(), text);
  }
  EXPECT_EQ(ConnectionFault::unavailable("a"), ConnectionFault::unavailable("a"));
  EXPECT_FALSE(ConnectionFault::unavailable("a") == ConnectionFault::unavailable("b"));
  EXPECT_FALSE(ConnectionFault::invalidMessage() == ConnectionFault::staleSession());
}

TEST(DeviceIdentity, AbsentModelIsLeftOutAndNullReadsAsAbsent) {
  const DeviceIdentity d{.id = "ab", .name = "Phone", .publicKey = {4, 1}};
  EXPECT_EQ(encodeJson(d), R"({"id":"ab","name":"Phone","publicKey":"BAE="})");
  const auto decoded = decodeJson<DeviceIdentity>(
      R"({"id":"ab","name":"Phone","hardwareModel":null,"publicKey":"BAE="})");
  EXPECT_EQ(decoded, d);
  EXPECT_FALSE(decoded.hardwareModel);

  DeviceIdentity withModel = d;
  withModel.hardwareModel = "iPhone15,2";
  EXPECT_EQ(decodeJson<DeviceIdentity>(encodeJson(withModel)), withModel);
  EXPECT_NE(withModel, d);
}

TEST(DeviceIdentity, RefusesMissingOrMistypedFields) {
  const std::string_view bad[] = {
      R"({"name":"P","publicKey":"BAE="})",
      R"({"id":"ab","publicKey":"BAE="})",
      R"({"id":"ab","name":"P"})",
      R"({"id":"ab","name":"P","publicKey":"BAE"})",
      R"({"id":"ab","name":"P","hardwareModel":5,"publicKey":"BAE="})",
  };
  for (auto text : bad) EXPECT_THROW(decodeJson<DeviceIdentity>(text), DecodeError) << text;
}

TEST(Challenge, VersionIsRequired) {
  EXPECT_THROW(decodeJson<Challenge>(R"({"nonce":"AAAA"})"), DecodeError);
  const Challenge c = decodeJson<Challenge>(R"({"nonce":"AAAA","version":2})");
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(encodeJson(Challenge::withNonce({0, 0, 0})), R"({"nonce":"AAAA","version":1})");
}

Bytes labelThen(std::string_view text, const Bytes& nonce) {
  Bytes out(DomainLabels::deviceAuthentication.begin(), DomainLabels::deviceAuthentication.end());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

TEST(Challenge, TranscriptBindsVersionFingerprintDeviceAndNonce) {
  const Bytes nonce(32, 0xAB);
  const Challenge c = Challenge::withNonce(nonce);

  const Bytes oneLetter = c.transcript("f", "d");
  EXPECT_EQ(oneLetter.size(), 20u + 6u + 32u);
  EXPECT_EQ(oneLetter, labelThen("1/f/d/", nonce));

  EXPECT_EQ(c.transcript("", ""), labelThen("1///", nonce));

  Challenge v12 = c;
  v12.version = 12;
  EXPECT_EQ(v12.transcript("fp", "id"), labelThen("12/fp/id/", nonce));
}

TEST(Authentication, RoundTripsWithAndWithoutToken) {
  Authentication a{.device = {.id = "ab", .name = "P", .publicKey = {4}}, .signature = {0x30, 1}};
  EXPECT_EQ(encodeJson(a),
            R"({"device":{"id":"ab","name":"P","publicKey":"BA=="},"signature":"MAE="})");
  a.pairingToken = "token";
  EXPECT_EQ(decodeJson<Authentication>(encodeJson(a)), a);
  EXPECT_THROW(decodeJson<Authentication>(R"({"signature":"MAE="})"), DecodeError);
}

}  // namespace
}  // namespace hx
