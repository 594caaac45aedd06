// The pairing store in a temporary data folder: records, modes, tampering and
// the move of raw keys out of the older keychain store.
#include "host/relay/pairing_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/relay/relay_credentials.h"
#include "core/trust/identity_crypto.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class PairingStoreTest : public ::testing::Test {
 protected:
  fs::path vault() const { return temp / "Credentials" / "org.halvix.app"; }
  fs::path sealedFileOf(const std::string& account) const {
    return vault() / (IdentityCrypto::fingerprint(bytesOf(account)) + ".sealed");
  }

  test::TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
};

TEST_F(PairingStoreTest, RecordsSurviveARestart) {
  EXPECT_FALSE(store.load<TrustedKeys>("host-trusted"));
  EXPECT_FALSE(fs::exists(sealedFileOf("v2:host-trusted")));

  const auto key = crypto::P256PrivateKey::generate();
  const RelayCredentials credentials{
      .service = *Url::parse("https://relay.example/base"),
      .device = RelayDevice::make("Studio", key.publicKey()),
      .privateKey = key.rawRepresentation(),
      .enrollment = "token",
  };
  const TrustedKeys trusted{{"device-a", {4, 1, 2}}, {"device-b", {4, 3}}};
  store.save("host", credentials);
  store.save("host-trusted", trusted);

  PairingStore restarted(temp.path(), keychain);
  EXPECT_EQ(restarted.load<RelayCredentials>("host"), credentials);
  EXPECT_EQ(restarted.load<TrustedKeys>("host-trusted"), trusted);
  EXPECT_TRUE(fs::exists(sealedFileOf("v2:host-trusted")));
}

TEST_F(PairingStoreTest, FilesArePrivateFromTheirCreation) {
  const mode_t previous = umask(0);
  store.save("host-trusted", TrustedKeys{{"device", {1}}});
  store.writeRaw({1, 2}, "key");
  umask(previous);
  EXPECT_EQ(fs::status(vault()).permissions(), fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(vault())) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(PairingStoreTest, ATamperedRecordIsRefusedAndLeftInPlace) {
  store.save("host-trusted", TrustedKeys{{"device", {1, 2, 3}}});
  const fs::path file = sealedFileOf("v2:host-trusted");
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  content[content.size() / 2] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;

  EXPECT_THROW(store.load<TrustedKeys>("host-trusted"), crypto::AuthenticationFailure);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(PairingStoreTest, RawKeysMoveOutOfTheKeychainOnce) {
  keychain.write({7, 7, 7}, "signing");
  EXPECT_EQ(store.rawData("signing"), (Bytes{7, 7, 7}));
  EXPECT_EQ(keychain.read("signing"), (Bytes{7, 7, 7}));  // the older copy stays
  // From now on the vault's copy counts.
  keychain.write({8, 8}, "signing");
  EXPECT_EQ(store.rawData("signing"), (Bytes{7, 7, 7}));
  EXPECT_FALSE(store.rawData("absent"));
}

TEST_F(PairingStoreTest, MakesASigningKeyOnce) {
  const auto made = store.signingKey("device-key");
  EXPECT_EQ(store.signingKey("device-key").publicKey(), made.publicKey());
  EXPECT_EQ(PairingStore(temp.path(), keychain).signingKey("device-key").publicKey(),
            made.publicKey());
  store.writeRaw({1, 2, 3}, "broken");
  EXPECT_THROW(store.signingKey("broken"), crypto::CryptoError);
}

TEST_F(PairingStoreTest, JsonAndRawAccountsOfOneNameAreApart) {
  store.save("shared", TrustedKeys{{"device", {1}}});
  EXPECT_FALSE(store.rawData("shared"));
  store.writeRaw({9}, "shared");
  EXPECT_EQ(store.load<TrustedKeys>("shared"), (TrustedKeys{{"device", {1}}}));
  EXPECT_EQ(store.rawData("shared"), Bytes{9});
}

}  // namespace
}  // namespace hx
