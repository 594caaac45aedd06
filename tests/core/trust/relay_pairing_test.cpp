#include "core/trust/relay_pairing.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/relay_envelope.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using FaultKind = ConnectionFault::Kind;

constexpr WallTime pairingNow = WallTime::fromReferenceSeconds(790'000'000);

RelayPairing invitation() {
  return RelayPairing::make(
      *Url::parse("https://relay.example/"),
      RelayDevice::make("Studio", crypto::P256PrivateKey::generate().publicKey()),
      base64UrlEncode(IdentityCrypto::randomBytes(32)), pairingNow + Seconds(600));
}

std::optional<FaultKind> validationFault(const RelayPairing& p, WallTime now = pairingNow) {
  return test::faultKindOf<ConnectionFault>([&] { p.validate(now); });
}

TEST(RelayPairing, VersionIsCheckedBeforeExpiry) {
  RelayPairing p = invitation();
  EXPECT_EQ(validationFault(p), std::nullopt);
  p.version = 3;
  p.expiresAt = pairingNow - Seconds(1);
  EXPECT_EQ(validationFault(p), FaultKind::unsupportedVersion);
}

TEST(RelayPairing, ExpiryIsStrict) {
  RelayPairing p = invitation();
  p.expiresAt = pairingNow;
  EXPECT_EQ(validationFault(p), FaultKind::expiredPairing);
  EXPECT_EQ(validationFault(p, pairingNow - Seconds(0.001)), std::nullopt);
}

TEST(RelayPairing, ServiceAddressMustBeAPlainHttpsBase) {
  const std::pair<const char*, bool> cases[] = {
      {"https://relay.example", true},
      {"https://relay.example/", true},
      {"https://relay.example:8443/base/", true},
      {"http://relay.example/", false},
      {"HTTPS://relay.example/", false},
      {"https://relay.example/?x=1", false},
      {"https://relay.example/?", false},
      {"https://relay.example/#top", false},
      {"https://user@relay.example/", false},
      {"https://user:pw@relay.example/", false},
      {"https:///path", false},
      {"https:relay.example", false},
      {"https://relay.example/a/../b", false},
      {"https://relay.example/a..b", false},
      {"https://relay.example/%2E%2E/b", false},
  };
  for (const auto& [text, ok] : cases) {
    RelayPairing p = invitation();
    p.service = *Url::parse(text);
    EXPECT_EQ(validationFault(p), ok ? std::nullopt : std::optional(FaultKind::invalidMessage)) << text;
  }
}

TEST(RelayPairing, TokenLengthIsCountedInUtf8Bytes) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(31, 't'), false},
      {std::string(32, 't'), true},
      {std::string(128, 't'), true},
      {std::string(129, 't'), false},
      {std::string(30, 't') + "\xC3\xA9", true},  // 31 characters, 32 bytes
  };
  for (const auto& [token, ok] : cases) {
    RelayPairing p = invitation();
    p.token = token;
    EXPECT_EQ(validationFault(p), ok ? std::nullopt : std::optional(FaultKind::invalidMessage))
        << token.size();
  }
  EXPECT_EQ(invitation().token.size(), 43u);
}

TEST(RelayPairing, HostRecordMustBeAConsistentHost) {
  std::vector<std::pair<const char*, RelayPairing>> cases;
  auto add = [&](const char* name, auto change) {
    RelayPairing p = invitation();
    change(p.host);
    cases.emplace_back(name, std::move(p));
  };
  add("client role", [](RelayDevice& h) { h.role = "client"; });
  add("hostID differs", [](RelayDevice& h) { h.hostID = std::string(64, '0'); });
  add("upper-case id", [](RelayDevice& h) {
    for (auto& c : h.id) c = static_cast<char>(std::toupper(c));
    h.hostID = h.id;
  });
  add("key off the curve", [](RelayDevice& h) {
    h.publicKey[64] ^= 1;
    h.id = h.hostID = IdentityCrypto::fingerprint(h.publicKey);
  });
  for (const auto& [name, p] : cases) EXPECT_EQ(validationFault(p), FaultKind::invalidMessage) << name;
}

TEST(RelayPairing, LinkRoundTripsWithUrlSafeBody) {
  const RelayPairing p = invitation();
  const std::string link = p.encoded();
  ASSERT_TRUE(link.starts_with("halvix://v2/"));
  EXPECT_EQ(link.find_first_of("+/=", 12), std::string::npos);
  EXPECT_EQ(RelayPairing::decode(link, pairingNow), p);
  EXPECT_EQ(RelayPairing::decode("tessary://v2/" + link.substr(12), pairingNow), p);
}

TEST(RelayPairing, MalformedLinksAreInvalidMessages) {
  const std::string body = invitation().encoded().substr(12);
  std::string oneOverMultipleOf4 = body;
  while (oneOverMultipleOf4.size() % 4 != 1) oneOverMultipleOf4.push_back('A');
  const std::string cases[] = {
      "Halvix://v2/" + body,
      "halvix://V2/" + body,
      "TESSARY://v2/" + body,
      "halvix://p/" + body,
      "halvix://v2/" + oneOverMultipleOf4,
      "halvix://v2/" + body + " ",
      " halvix://v2/" + body,
      "halvix://v2/" + body.substr(0, 10) + "!" + body.substr(11),
      "halvix://v2/" + std::string(8192 - 12, 'A'),
  };
  for (const auto& link : cases) {
    try {
      RelayPairing::decode(link, pairingNow);
      ADD_FAILURE() << "decoded " << link.substr(0, 40);
    } catch (const ConnectionFault& f) {
      EXPECT_EQ(f.kind(), FaultKind::invalidMessage) << link.substr(0, 40);
      EXPECT_STREQ(f.what(), "Invalid message.");
    }
  }
}

// A body that is not an invitation fails with the JSON decoder's own error and
// text (naming the key), not the framing's "Invalid message.".
TEST(RelayPairing, BodyThatIsNotAnInvitationFailsWithTheDecodersError) {
  const Json valid = invitation().toJson();
  const auto without = [&](const char* key) {
    Json j = valid;
    j.erase(key);
    return j.dump();
  };
  const auto with = [&](const Json::json_pointer& at, Json value) {
    Json j = valid;
    j[at] = std::move(value);
    return j.dump();
  };
  Json noRole = valid;
  noRole["host"].erase("role");
  const struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"empty body", ""},
      {"not JSON", "not json"},
      {"array", "[1,2]"},
      {"no token", without("token")},
      {"no expiresAt", without("expiresAt")},
      {"no role", noRole.dump()},
      {"string expiresAt", with(Json::json_pointer("/expiresAt"), "soon")},
      {"service not a URL", with(Json::json_pointer("/service"), "not a url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    try {
      decodeJson<RelayPairing>(c.json);
      FAIL() << "the decoder accepted it";
    } catch (const DecodeError& error) {
      expected = error.what();
    }
    const std::string link = "halvix://v2/" + base64UrlEncode(bytesOf(c.json));
    try {
      RelayPairing::decode(link, pairingNow);
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionFault& fault) {
      ADD_FAILURE() << "a fault: " << fault.what();
    } catch (const DecodeError& error) {
      EXPECT_EQ(error.what(), expected);
      EXPECT_NE(std::string(error.what()), "Invalid message.");
    }
  }
}

TEST(RelayPairing, ExpiredLinkSaysCodeExpired) {
  RelayPairing p = invitation();
  p.expiresAt = pairingNow - Seconds(1);
  try {
    RelayPairing::decode(p.encoded(), pairingNow);
    ADD_FAILURE();
  } catch (const ConnectionFault& f) {
    EXPECT_STREQ(f.what(), "Code expired.");
  }
}

TEST(RelayPairing, EnrollmentTokenIsAStable43CharacterDigest) {
  const std::string a = RelayPairing::enrollmentToken("token-a");
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(RelayPairing::enrollmentToken("token-a"), a);
  EXPECT_NE(RelayPairing::enrollmentToken("token-b"), a);
  EXPECT_NE(a, base64UrlEncode(crypto::sha256(bytesOf("token-a")))) << "label missing";
}

TEST(RelayEnvelope, AbsentFieldsAreLeftOut) {
  EXPECT_EQ(encodeJson(RelayEnvelope("hello")), R"({"type":"hello"})");
  RelayEnvelope sealed("sealed");
  sealed.sequence = UINT64_MAX;
  sealed.ciphertext = Bytes(16, 0xAB);
  EXPECT_EQ(decodeJson<RelayEnvelope>(encodeJson(sealed)), sealed);
  EXPECT_THROW(decodeJson<RelayEnvelope>(R"({"type":"sealed","sequence":-1})"), DecodeError);
  EXPECT_THROW(decodeJson<RelayEnvelope>(R"({"sequence":1})"), DecodeError);
  EXPECT_EQ(decodeJson<RelayEnvelope>(R"({"type":"sealed","hello":null})"),
            RelayEnvelope("sealed"));
}

}  // namespace
}  // namespace hx
