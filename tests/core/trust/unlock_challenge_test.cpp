#include "core/protocol/unlock_challenge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/codec/json_codec.h"
#include "core/protocol/unlock_proof.h"
#include "core/trust/crypto.h"
#include "tests/support/hex.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

// A challenge as it travels, with lower-case UUID text, a nonce whose base64
// holds "/" and an expiry whose millisecond value has a fraction.
constexpr std::string_view workedChallenge =
    R"({"binding":{"hostID":"5f1d","deviceID":"a0b1","userID":501,"loginSessionID":100017,)"
    R"("connectionID":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
    R"("requestID":"0E984725-C51C-4BF4-9960-E1C80E27ABA0"},)"
    R"("nonce":"+/+/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=","expiresAt":787000000.123})";

std::string challengeText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct DeviceSignature {
  Bytes signedBytes;
  Bytes publicKey;
  Bytes signature;
};

// The independent device: builds the signed bytes itself and signs them.
DeviceSignature signWithNode(std::string_view challengeJson) {
  int status = -1;
  const std::string out = test::runCommand(
      "node '" + (test::sourceRoot() / "tests/support/unlock_signing.mjs").string() + "' '" +
          std::string(challengeJson) + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string hex, key, signature;
  std::getline(lines, hex);
  std::getline(lines, key);
  std::getline(lines, signature);
  return {test::fromHex(hex), base64Decode(key).value_or(Bytes{}),
          base64Decode(signature).value_or(Bytes{})};
}

TEST(UnlockChallenge, SigningDataOfTheWorkedExample) {
  const auto challenge = decodeJson<UnlockChallenge>(workedChallenge);
  EXPECT_EQ(challengeText(challenge.signingData()),
            "halvix-lockeduse-unlock/v1.0"
            R"({"binding":{"connectionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
            R"("deviceID":"a0b1","hostID":"5f1d","loginSessionID":100017,)"
            R"("requestID":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","userID":501},)"
            R"("expiresAt":1765307200123.0002,)"
            R"("nonce":"+\/+\/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw="})");
}

TEST(UnlockChallenge, AnIndependentDeviceSignsTheSameBytesAndItsSignatureVerifies) {
  const std::string whole =
      std::string(workedChallenge)
          .replace(std::string(workedChallenge).find("787000000.123"), 13, "787000000.5");
  for (const std::string_view json : {workedChallenge, std::string_view(whole)}) {
    SCOPED_TRACE(json);
    const auto challenge = decodeJson<UnlockChallenge>(json);
    const DeviceSignature device = signWithNode(json);
    EXPECT_EQ(challengeText(challenge.signingData()), challengeText(device.signedBytes));

    const UnlockProof proof{challenge, device.signature};
    const auto received = decodeJson<UnlockProof>(encodeJson(proof));
    EXPECT_TRUE(crypto::ecdsaVerify(device.publicKey, received.challenge.signingData(),
                                    received.signature));

    UnlockChallenge later = received.challenge;
    later.expiresAt = later.expiresAt + Seconds(0.001);
    EXPECT_FALSE(crypto::ecdsaVerify(device.publicKey, later.signingData(), received.signature));
  }
  EXPECT_NE(challengeText(decodeJson<UnlockChallenge>(whole).signingData())
                .find(R"("expiresAt":1765307200500,)"),
            std::string::npos);
}

// The signed milliseconds cannot tell such neighbours apart; the authority
// compares the echoed challenge itself, so the wire form must keep every bit.
TEST(UnlockChallenge, ExpiryTravelsBitForBit) {
  auto challenge = decodeJson<UnlockChallenge>(workedChallenge);
  UnlockChallenge nudged = challenge;
  nudged.expiresAt =
      WallTime::fromReferenceSeconds(std::nextafter(challenge.expiresAt.referenceSeconds(), 0.0));
  EXPECT_NE(nudged, challenge);
  for (const auto& c : {challenge, nudged}) {
    EXPECT_EQ(decodeJson<UnlockChallenge>(encodeJson(c)), c);
  }
}

TEST(UnlockChallenge, NonFiniteExpiryCannotBeSignedOrSent) {
  auto challenge = decodeJson<UnlockChallenge>(workedChallenge);
  for (double expiry :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    challenge.expiresAt = WallTime::fromReferenceSeconds(expiry);
    EXPECT_THROW(challenge.signingData(), EncodeError);
    EXPECT_THROW(encodeJson(challenge), EncodeError);
  }
}

TEST(UnlockChallenge, RefusedForms) {
  const auto with = [](std::string_view from, std::string_view to) {
    std::string json(workedChallenge);
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  const std::string cases[] = {
      with(R"("userID":501)", R"("userID":-1)"),
      with(R"("userID":501)", R"("userID":4294967296)"),
      with(R"("userID":501)", R"("userID":501.5)"),
      with(R"("loginSessionID":100017,)", ""),
      with("6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"),
      with("+/+/AAEC", "+/+/AAE"),
      with("787000000.123", R"("787000000.123")"),
      with(R"("hostID":"5f1d")", R"("hostID":7)"),
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeJson<UnlockChallenge>(json), DecodeError);
  }
  EXPECT_EQ(
      decodeJson<UnlockChallenge>(with(R"("userID":501)", R"("userID":4294967295)")).binding.userID,
      4294967295u);
  EXPECT_THROW(decodeJson<UnlockProof>(R"({"challenge":)" + std::string(workedChallenge) + "}"),
               DecodeError);
}

}  // namespace
}  // namespace hx
