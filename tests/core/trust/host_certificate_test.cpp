#include "core/trust/host_certificate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

// A DER element: tag, content, and the whole encoding.
struct Element {
  std::uint8_t tag = 0;
  Bytes content;
  Bytes whole;
};

// The elements that follow each other in `der`.
std::vector<Element> elements(const Bytes& der) {
  std::vector<Element> out;
  std::size_t at = 0;
  while (at < der.size()) {
    const std::size_t start = at;
    Element e;
    e.tag = der.at(at++);
    std::size_t length = der.at(at++);
    if (length & 0x80) {
      const std::size_t n = length & 0x7F;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | der.at(at++);
    }
    e.content.assign(der.begin() + at, der.begin() + at + length);
    at += length;
    e.whole.assign(der.begin() + start, der.begin() + at);
    out.push_back(std::move(e));
  }
  return out;
}

struct Parsed {
  Element tbs;
  std::vector<Element>
      tbsParts;  // version, serial, algorithm, issuer, validity, subject, key, extensions
  Element algorithm;
  Bytes signature;  // without the unused-bits byte
};

Parsed parse(const Bytes& der) {
  const auto top = elements(der);
  EXPECT_EQ(top.size(), 1u);
  const auto parts = elements(top.at(0).content);
  EXPECT_EQ(parts.size(), 3u);
  Parsed p{parts.at(0), elements(parts.at(0).content), parts.at(1), {}};
  p.signature.assign(parts.at(2).content.begin() + 1, parts.at(2).content.end());
  return p;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

WallTime utc(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  return WallTime::fromSystem(sys_days{std::chrono::year{year} / month / day} + hours{hour} +
                              minutes{minute} + seconds{second});
}

std::string openSslText(const Bytes& der) {
  test::TempFolder dir;
  std::ofstream(dir / "host.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  int status = -1;
  const std::string out = test::runCommand(
      "openssl x509 -inform DER -in '" + (dir / "host.der").string() + "' -noout -text 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

const crypto::P256PrivateKey& certificateKey() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}

TEST(HostCertificate, StandardParserShowsSubjectValidityAndExtensions) {
  const Bytes der = HostCertificate::make(certificateKey(), utc(2025, 3, 4, 5, 6, 7));
  const std::string shown = openSslText(der);
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Issuer: CN = Halvix Host",
           "Subject: CN = Halvix Host",
           "Not Before: Mar  4 05:01:07 2025 GMT",
           "Not After : Mar  4 05:06:07 2026 GMT",
           "Public Key Algorithm: id-ecPublicKey",
           "NIST CURVE: P-256",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "X509v3 Key Usage: critical\n                Digital Signature\n",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
       }) {
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  }
  // ecdsa-with-SHA256 in the to-be-signed part and beside the signature.
  std::size_t algorithms = 0;
  for (auto at = shown.find("Signature Algorithm: ecdsa-with-SHA256"); at != std::string::npos;
       at = shown.find("Signature Algorithm: ecdsa-with-SHA256", at + 1)) {
    ++algorithms;
  }
  EXPECT_EQ(algorithms, 2u);
  // The three extensions and nothing else.
  std::size_t extensions = 0;
  for (auto at = shown.find("X509v3 "); at != std::string::npos;
       at = shown.find("X509v3 ", at + 1)) {
    ++extensions;
  }
  EXPECT_EQ(extensions, 4u);  // "X509v3 extensions:" and the three
}

TEST(HostCertificate, IsSignedByTheKeyItCarries) {
  const Bytes der = HostCertificate::make(certificateKey(), WallTime::now());
  const Parsed p = parse(der);
  // ecdsa-with-SHA256 without parameters, the same in both places.
  const Bytes ecdsaWithSha256{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                              0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  EXPECT_EQ(p.algorithm.whole, ecdsaWithSha256);
  EXPECT_EQ(p.tbsParts.at(2).whole, ecdsaWithSha256);
  // Subject public key: the BIT STRING's content after its unused-bits byte.
  const auto keyInfo = elements(p.tbsParts.at(6).content);
  const Bytes publicKey(keyInfo.at(1).content.begin() + 1, keyInfo.at(1).content.end());
  EXPECT_EQ(publicKey, certificateKey().publicKey());
  EXPECT_TRUE(crypto::ecdsaVerify(publicKey, p.tbs.whole, p.signature));
  EXPECT_EQ(p.tbsParts.at(3).whole, p.tbsParts.at(5).whole);  // issuer equals subject
}

// GeneralizedTime for every year, whole seconds, UTC whatever the local zone.
TEST(HostCertificate, ValidityIsWholeUtcSecondsInGeneralizedTime) {
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone ? savedZone : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  struct Case {
    WallTime now;
    const char* notBefore;
    const char* notAfter;
  };
  const Case cases[] = {
      {utc(2025, 3, 4, 5, 6, 7) + 999ms, "20250304050107Z", "20260304050607Z"},
      {utc(2049, 12, 31, 23, 59, 59), "20491231235459Z", "20501231235959Z"},
      // 2060 is a leap year: 365 days end on 31 December.
      {utc(2060, 1, 1, 0, 2, 0) + 1ms, "20591231235700Z", "20601231000200Z"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(HostCertificate::make(certificateKey(), c.now));
    const auto validity = elements(p.tbsParts.at(4).content);
    ASSERT_EQ(validity.size(), 2u);
    EXPECT_EQ(validity[0].tag, 0x18);
    EXPECT_EQ(validity[1].tag, 0x18);
    EXPECT_EQ(text(validity[0].content), c.notBefore);
    EXPECT_EQ(text(validity[1].content), c.notAfter);
  }
  if (savedZone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A serial of 0x00 then 16 random bytes whose first is below 0x80 is padding
// that OpenSSL refuses, so half of all such certificates would not load.
TEST(HostCertificate, SerialIsAlways17BytesFromAZeroAndEveryCertificateLoads) {
  const auto now = WallTime::now();
  for (int i = 0; i < 40; ++i) {
    const Bytes der = HostCertificate::make(certificateKey(), now);
    const Element serial = parse(der).tbsParts.at(1);
    EXPECT_EQ(serial.tag, 0x02);
    ASSERT_EQ(serial.content.size(), 17u);
    EXPECT_EQ(serial.content[0], 0x00);
    ASSERT_TRUE(HostCertificate::validity(der)) << "certificate " << i << " does not load";
  }
}

TEST(HostCertificate, TwoCertificatesOfOneKeyAndTimeDifferOnlyInSerialAndSignature) {
  const auto now = WallTime::now();
  const Parsed a = parse(HostCertificate::make(certificateKey(), now));
  const Parsed b = parse(HostCertificate::make(certificateKey(), now));
  ASSERT_EQ(a.tbsParts.size(), 8u);
  ASSERT_EQ(b.tbsParts.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 1) {
      EXPECT_NE(a.tbsParts[i].whole, b.tbsParts[i].whole);
    } else {
      EXPECT_EQ(a.tbsParts[i].whole, b.tbsParts[i].whole) << "part " << i;
    }
  }
  EXPECT_NE(a.signature, b.signature);
}

TEST(HostCertificate, StoredCertificateIsRenewedWhenUnreadableNotYetValidOrNearItsEnd) {
  const auto made = utc(2025, 6, 1, 12, 0, 0);
  const Bytes der = HostCertificate::make(certificateKey(), made);
  const auto validity = HostCertificate::validity(der);
  ASSERT_TRUE(validity);
  EXPECT_EQ(validity->notBefore, made - 300s);
  EXPECT_EQ(validity->notAfter - validity->notBefore, 31536300s);
  const auto notAfter = validity->notAfter;

  struct Case {
    const char* name;
    WallTime now;
    bool renew;
  };
  const Case cases[] = {
      {"just made", made, false},
      {"before notBefore", made - 301s, true},
      {"a day before the margin", notAfter - HostCertificate::renewalMargin - 24h, false},
      {"at the margin", notAfter - HostCertificate::renewalMargin, true},
      {"expired", notAfter + 1s, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostCertificate::needsRenewal(der, c.now), c.renew) << c.name;

  const Bytes truncated(der.begin(), der.end() - 1);
  Bytes trailing = der;
  trailing.push_back(0);
  for (const Bytes& bad : {Bytes{}, truncated, trailing, Bytes{0x30, 0x00}}) {
    EXPECT_FALSE(HostCertificate::validity(bad));
    EXPECT_TRUE(HostCertificate::needsRenewal(bad, made));
  }
}

}  // namespace
}  // namespace hx
