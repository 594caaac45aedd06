#include "remote/pairing/paired_computer_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/codec/hex.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// A first pairing's credentials with the computer `hostName`, as the
// pairing hands them over: enrolment token and secret still in them.
RelayCredentials pairedWith(const std::string& hostName) {
  const auto host = crypto::P256PrivateKey::generate();
  const auto device = crypto::P256PrivateKey::generate();
  const RelayDevice hostRecord = RelayDevice::make(hostName, host.publicKey());
  return RelayCredentials{
      .service = *Url::parse("https://relay.example/base"),
      .device = RelayDevice::make("This device", device.publicKey(), hostRecord.id),
      .privateKey = device.rawRepresentation(),
      .hostPublicKey = host.publicKey(),
      .enrollment = "enrolment-token-enrolment-token-enrolment-t",
      .pairingSecret = "pairing-secret-pairing-secret-pairing-secre",
  };
}

fs::path sealedFileOf(const PairedComputerStore& store, const std::string& hostID) {
  const std::string account = std::string(PairedComputerStore::kCredentialsPrefix) + hostID;
  return store.directory() / (lowerHex(crypto::sha256(bytesOf(account))) + ".sealed");
}

class PairedComputerStoreTest : public ::testing::Test {
 protected:
  test::TempFolder data_;
  PairedComputerStore store_{data_.path()};
};

TEST_F(PairedComputerStoreTest, KeepsOneSealedAccountPerComputerWithoutTheOneTimeSecrets) {
  const RelayCredentials first = pairedWith("Studio");
  const RelayCredentials second = pairedWith("Laptop");
  store_.save(first, "Studio");
  store_.save(second, "Laptop");

  EXPECT_EQ(store_.directory(), data_.path() / "Credentials" / "org.halvix.remote");
  EXPECT_EQ(store_.computers(), (std::vector<PairedComputer>{{first.device.hostID, "Studio", 0},
                                                             {second.device.hostID, "Laptop", 1}}));
  for (const auto& paired : {first, second}) {
    EXPECT_TRUE(fs::exists(sealedFileOf(store_, paired.device.hostID)));
    const auto kept = store_.credentials(paired.device.hostID);
    ASSERT_TRUE(kept);
    RelayCredentials expected = paired;
    expected.enrollment.reset();
    expected.pairingSecret.reset();
    EXPECT_EQ(*kept, expected);
  }
  struct stat info {};
  ASSERT_EQ(stat(store_.directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The key, two accounts and the list, all sealed; the lock file.
  for (const auto& entry : fs::directory_iterator(store_.directory())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "master.key" || name == "vault.lock" || entry.path().extension() == ".sealed") << name;
  }
}

TEST_F(PairedComputerStoreTest, ForgetRemovesOneComputerAndKeepsTheOther) {
  const RelayCredentials first = pairedWith("Studio");
  const RelayCredentials second = pairedWith("Laptop");
  store_.save(first, "Studio");
  store_.save(second, "Laptop");

  EXPECT_TRUE(store_.forget(first.device.hostID));
  EXPECT_FALSE(fs::exists(sealedFileOf(store_, first.device.hostID)));
  EXPECT_FALSE(store_.credentials(first.device.hostID));
  EXPECT_EQ(store_.computers(), (std::vector<PairedComputer>{{second.device.hostID, "Laptop", 1}}));
  EXPECT_TRUE(store_.credentials(second.device.hostID));
  EXPECT_FALSE(store_.forget(first.device.hostID));
}

TEST_F(PairedComputerStoreTest, PairingAgainReplacesTheRecordInItsPlace) {
  const RelayCredentials first = pairedWith("Studio");
  store_.save(first, "Studio");
  store_.save(pairedWith("Laptop"), "Laptop");
  RelayCredentials again = pairedWith("Studio");
  again.device = RelayDevice::make("This device", crypto::P256PrivateKey::generate().publicKey(), first.device.hostID);
  again.hostPublicKey = first.hostPublicKey;
  store_.save(again, "Studio (renamed)");

  const auto computers = store_.computers();
  ASSERT_EQ(computers.size(), 2u);
  EXPECT_EQ(computers[0], (PairedComputer{first.device.hostID, "Studio (renamed)", 0}));
  EXPECT_EQ(store_.credentials(first.device.hostID)->device, again.device);
}

// Earlier hosts without a host name called themselves "Mac"; the computer's
// next greeting gives its own name, and only to such a record.
TEST_F(PairedComputerStoreTest, ARecordNamedMacTakesTheNameTheComputerGreetsWith) {
  struct Case {
    const char* listed;
    const char* greeted;
    const char* kept;
  };
  const Case cases[] = {
      {"Mac", "anna-laptop", "anna-laptop"},
      {"Mac", "Computer", "Mac"},
      {"Mac", "Mac", "Mac"},
      {"Mac", "", "Mac"},
      {"Studio", "anna-laptop", "Studio"},
  };
  for (const Case& c : cases) {
    test::TempFolder data;
    const PairedComputerStore store{data.path()};
    const RelayCredentials paired = pairedWith("Host");
    store.save(paired, "Laptop");
    store.save(pairedWith("Host"), c.listed);
    const std::string id = store.computers()[1].id;
    EXPECT_EQ(store.takeGreetedName(id, c.greeted), std::string(c.kept) != c.listed) << c.listed << " " << c.greeted;
    EXPECT_EQ(store.computers()[1], (PairedComputer{id, c.kept, 1})) << c.listed << " " << c.greeted;
    EXPECT_EQ(store.computers()[0].name, "Laptop");
  }
  EXPECT_FALSE(store_.takeGreetedName("unknown", "anna-laptop"));
  EXPECT_TRUE(store_.computers().empty());
}

TEST_F(PairedComputerStoreTest, ARecordCopiedOverAnotherComputersFailsWithTheCiphersError) {
  const RelayCredentials first = pairedWith("Studio");
  const RelayCredentials second = pairedWith("Laptop");
  store_.save(first, "Studio");
  store_.save(second, "Laptop");
  fs::copy_file(sealedFileOf(store_, first.device.hostID), sealedFileOf(store_, second.device.hostID),
                fs::copy_options::overwrite_existing);

  EXPECT_THROW(store_.credentials(second.device.hostID), crypto::AuthenticationFailure);
  EXPECT_TRUE(store_.credentials(first.device.hostID));
  EXPECT_EQ(store_.computers().size(), 2u);
  // Forgetting it needs no reading.
  EXPECT_TRUE(store_.forget(second.device.hostID));
}

TEST_F(PairedComputerStoreTest, AnEmptyStoreListsNothingAndCreatesNoKey) {
  EXPECT_TRUE(store_.computers().empty());
  EXPECT_FALSE(store_.credentials(std::string(64, 'a')));
  EXPECT_FALSE(fs::exists(store_.directory() / "master.key"));
}

}  // namespace
}  // namespace hx
