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

// Malformed like a link that is no link: the one fault, the decoder's words
// kept inside it for the log.
TEST(RelayPairing, BodyThatIsNotAnInvitationIsAnInvalidMessage) {
  for (const std::string json :
       {R"(not json)", R"({"version":2})",
        R"({"version":2,"service":"https://h x","host":{},"token":"t","expiresAt":1})"}) {
    const std::string link = "halvix://v2/" + base64UrlEncode(bytesOf(json));
    try {
      RelayPairing::decode(link, pairingNow);
      ADD_FAILURE() << "accepted " << json;
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(fault, ConnectionFault::invalidMessage()) << json;
      EXPECT_THROW(std::rethrow_if_nested(fault), DecodeError) << json;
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
