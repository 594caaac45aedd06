// The keychain store and the host's TLS identity in a temporary data folder.
#include "host/keychain/keychain_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/protocol/connection_fault.h"
#include "core/trust/host_certificate.h"
#include "host/keychain/server_identity.h"
#include "tests/support/fault_kind.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class KeychainStoreTest : public ::testing::Test {
 protected:
  std::size_t sealedFiles() {
    const fs::path vault = temp / "Keychain" / "org.halvix.app.v1";
    if (!fs::exists(vault)) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(vault)) {
      n += entry.path().extension() == ".sealed" ? 1 : 0;
    }
    return n;
  }

  test::TempFolder temp;
  KeychainStore keychain{temp.path()};
  WallTime now = WallTime::fromUnixSeconds(1.7e9);
};

TEST_F(KeychainStoreTest, ReadsWritesAndRemovesItems) {
  EXPECT_FALSE(keychain.read("never"));
  EXPECT_EQ(sealedFiles(), 0u);
  keychain.write({1, 2, 3}, "item");
  keychain.write({4, 5}, "item");
  EXPECT_EQ(keychain.read("item"), (Bytes{4, 5}));
  EXPECT_EQ(sealedFiles(), 1u);
  EXPECT_EQ(KeychainStore(temp.path()).read("item"), (Bytes{4, 5}));
  keychain.remove("item");
  keychain.remove("item");  // a missing item is fine
  EXPECT_FALSE(keychain.read("item"));
}

TEST_F(KeychainStoreTest, KeepsOneSigningKeyPerAccount) {
  const auto made = keychain.signingKey("key");
  EXPECT_EQ(keychain.signingKey("key").publicKey(), made.publicKey());
  EXPECT_EQ(keychain.read("key"), made.rawRepresentation());
  keychain.write({1, 2, 3}, "broken");
  EXPECT_THROW(keychain.signingKey("broken"), crypto::CryptoError);
}

TEST_F(KeychainStoreTest, FailuresAreKeychainErrors) {
  // The store's folder cannot be made where a file stands.
  fs::create_directories(temp / "Keychain");
  std::ofstream(temp / "Keychain" / "org.halvix.app.v1") << "in the way";
  const auto fault = test::thrownFault([&] { keychain.read("item"); });
  ASSERT_TRUE(fault);
  EXPECT_EQ(std::string(fault->what()).rfind("Key store error: ", 0), 0u) << fault->what();
}

TEST_F(KeychainStoreTest, ServerIdentityIsMadeOnceAndReused) {
  const ServerIdentity first = ServerIdentity::load(keychain, now);
  EXPECT_TRUE(keychain.read("host-tls-key"));
  EXPECT_EQ(keychain.read("host-tls-certificate"), first.certificate);
  const ServerIdentity second = ServerIdentity::load(keychain, now + Seconds(3600));
  EXPECT_EQ(second.certificate, first.certificate);
  EXPECT_EQ(second.fingerprint(), first.fingerprint());
  EXPECT_EQ(first.fingerprint().size(), 64u);
  EXPECT_EQ(second.identity.privateKey, keychain.signingKey("host-tls-key").pkcs8());
}

TEST_F(KeychainStoreTest, ServerIdentityRefusesACertificateOfAnotherKey) {
  ServerIdentity::load(keychain, now);
  const Bytes foreign = HostCertificate::make(crypto::P256PrivateKey::generate(), now);
  keychain.write(foreign, "host-tls-certificate");
  const auto fault = test::thrownFault([&] { ServerIdentity::load(keychain, now); });
  ASSERT_TRUE(fault);
  EXPECT_STREQ(fault->what(), "Certificate mismatch.");
  EXPECT_EQ(keychain.read("host-tls-certificate"), foreign);  // left for a caller to remove

  keychain.write({0x30, 0x03, 0x02, 0x01, 0x01}, "host-tls-certificate");
  const auto unreadable = test::thrownFault([&] { ServerIdentity::load(keychain, now); });
  ASSERT_TRUE(unreadable);
  EXPECT_STREQ(unreadable->what(), "Couldn't create identity.");
}

TEST_F(KeychainStoreTest, ServerIdentityRenewsACertificateNearItsEnd) {
  const ServerIdentity old = ServerIdentity::load(keychain, now);
  const auto ends = HostCertificate::validity(old.certificate)->notAfter;
  const WallTime nearEnd = ends - std::chrono::hours(24 * 7);
  const ServerIdentity renewed = ServerIdentity::load(keychain, nearEnd);
  EXPECT_NE(renewed.certificate, old.certificate);
  EXPECT_GT(HostCertificate::validity(renewed.certificate)->notAfter, ends);
  EXPECT_EQ(keychain.read("host-tls-certificate"), renewed.certificate);
}

}  // namespace
}  // namespace hx
