#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>

#include "core/trust/crypto.h"
#include "services/relay/memory_relay_store.h"
#include "services/relay/sqlite_relay_store.h"
#include "tests/support/temp_folder.h"

namespace hx::relay {
namespace {

namespace fs = std::filesystem;

RelayDevice hostRecord(const std::string& name) {
  return RelayDevice::make(name, crypto::P256PrivateKey::generate().publicKey());
}
RelayDevice clientRecord(const std::string& name, const RelayDevice& host) {
  return RelayDevice::make(name, crypto::P256PrivateKey::generate().publicKey(), host.id);
}
const WallTime kNow = WallTime::fromUnixSeconds(1.8e9);

// The rules every store keeps, run on both.
struct MemoryStoreMaker {
  hx::test::TempFolder folder;
  std::unique_ptr<RelayStore> make() { return std::make_unique<MemoryRelayStore>(); }
};
struct SqliteStoreMaker {
  hx::test::TempFolder folder;
  std::unique_ptr<RelayStore> make() { return std::make_unique<SqliteRelayStore>(folder / "relay.sqlite"); }
};

template <class Maker>
class RelayStoreTest : public ::testing::Test {
 protected:
  Maker maker;
  std::unique_ptr<RelayStore> store = maker.make();
};
using Stores = ::testing::Types<MemoryStoreMaker, SqliteStoreMaker>;
TYPED_TEST_SUITE(RelayStoreTest, Stores);

TYPED_TEST(RelayStoreTest, HostsKeepTheirRecordAndApprovalOnlyEverTurnsOn) {
  RelayStore& store = *this->store;
  RelayDevice host = hostRecord("Studio");
  host.hardwareModel = "Desktop1,1";
  store.putHost(host, false, kNow);
  EXPECT_EQ(store.pendingHostCount(), 1u);
  ASSERT_TRUE(store.host(host.id));
  EXPECT_EQ(store.host(host.id)->record, host);
  EXPECT_FALSE(store.host(host.id)->approved);

  EXPECT_TRUE(store.approveHost(host.id));
  host.name = "Studio 2";
  host.hardwareModel.reset();
  store.putHost(host, false, kNow + Seconds(5));
  const auto stored = store.host(host.id);
  EXPECT_EQ(stored->record, host);
  EXPECT_TRUE(stored->approved);
  EXPECT_EQ(stored->firstSeen, kNow);
  EXPECT_EQ(store.pendingHostCount(), 0u);
  EXPECT_FALSE(store.approveHost(std::string(64, 'f')));
}

TYPED_TEST(RelayStoreTest, DevicesAreListedPerHostOldestFirstAndGoWithTheirHost) {
  RelayStore& store = *this->store;
  const RelayDevice host = hostRecord("Studio"), other = hostRecord("Other");
  store.putHost(host, true, kNow);
  store.putHost(other, true, kNow);
  const RelayDevice a = clientRecord("A", host), b = clientRecord("B", other), c = clientRecord("C", host);
  for (const RelayDevice& d : {a, b, c}) store.putClient(d, kNow);

  const auto mine = store.clients(std::string_view(host.id));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].record, a);
  EXPECT_EQ(mine[1].record, c);
  EXPECT_EQ(store.clients(std::nullopt).size(), 3u);

  EXPECT_TRUE(store.removeHost(host.id));
  EXPECT_FALSE(store.host(host.id));
  EXPECT_FALSE(store.client(a.id));
  EXPECT_TRUE(store.client(b.id));
  EXPECT_FALSE(store.removeHost(host.id));
  EXPECT_TRUE(store.removeClient(b.id));
  EXPECT_FALSE(store.removeClient(b.id));
}

TYPED_TEST(RelayStoreTest, ABootstrapTokenAdmitsOneHost) {
  RelayStore& store = *this->store;
  const Bytes digest = crypto::sha256(bytesOf("token"));
  store.addBootstrapToken("t1", digest, kNow);
  const RelayDevice first = hostRecord("First"), second = hostRecord("Second");
  EXPECT_FALSE(store.admitWithBootstrapToken(crypto::sha256(bytesOf("other")), first, kNow));
  EXPECT_FALSE(store.host(first.id));
  EXPECT_TRUE(store.admitWithBootstrapToken(digest, first, kNow));
  EXPECT_TRUE(store.host(first.id)->approved);
  EXPECT_FALSE(store.admitWithBootstrapToken(digest, second, kNow));
  EXPECT_FALSE(store.host(second.id));

  const auto tokens = store.bootstrapTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].id, "t1");
  EXPECT_EQ(tokens[0].usedBy, std::optional(first.id));
  EXPECT_TRUE(tokens[0].used);
  EXPECT_TRUE(store.revokeBootstrapToken("t1"));
  EXPECT_TRUE(store.bootstrapTokens().empty());
}

// --- The SQLite file -----------------------------------------------------------------------

class SqliteRelayStoreTest : public ::testing::Test {
 protected:
  // One value of the file through SQLite itself, as another program sees it.
  std::string pragma(const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string value;
    sqlite3_exec(
        db, ("PRAGMA " + name).c_str(),
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &value, nullptr);
    sqlite3_close(db);
    return value;
  }
  void setUserVersion(int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  hx::test::TempFolder folder;
  fs::path file = folder / "relay.sqlite";
};

TEST_F(SqliteRelayStoreTest, ANewFileIsPrivateLoggedAheadAndOfTheCurrentSchema) {
  { SqliteRelayStore store(file); }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("user_version"), std::to_string(SqliteRelayStore::kSchemaVersion));
}

TEST_F(SqliteRelayStoreTest, PairingsOutliveTheStore) {
  const RelayDevice host = hostRecord("Studio");
  const RelayDevice device = clientRecord("Phone", host);
  {
    SqliteRelayStore store(file);
    store.putHost(host, true, kNow);
    store.putClient(device, kNow);
  }
  SqliteRelayStore store(file);
  EXPECT_TRUE(store.host(host.id)->approved);
  ASSERT_TRUE(store.client(device.id));
  EXPECT_EQ(store.client(device.id)->record, device);
  EXPECT_EQ(store.client(device.id)->pairedAt, kNow);
}

TEST_F(SqliteRelayStoreTest, NamesAreStoredAsValuesNeverAsStatements) {
  const RelayDevice host = hostRecord("Studio'); DROP TABLE clients; --");
  SqliteRelayStore store(file);
  store.putHost(host, true, kNow);
  EXPECT_EQ(store.host(host.id)->record.name, host.name);
  const RelayDevice device = clientRecord("Phone", host);
  store.putClient(device, kNow);
  EXPECT_TRUE(store.client(device.id));
  EXPECT_FALSE(store.host("' OR 1=1 --"));
}

TEST_F(SqliteRelayStoreTest, AFileOfANewerSchemaIsRefusedAndLeftAsItIs) {
  { SqliteRelayStore store(file); }
  setUserVersion(SqliteRelayStore::kSchemaVersion + 1);
  try {
    SqliteRelayStore store(file);
    FAIL() << "opened";
  } catch (const StoreFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("newer HalvixRelay"), std::string::npos) << fault.what();
  }
  EXPECT_EQ(pragma("user_version"), std::to_string(SqliteRelayStore::kSchemaVersion + 1));
}

TEST_F(SqliteRelayStoreTest, AFileThatIsNoDatabaseIsRefused) {
  std::ofstream(file) << "not a database, only text that is long enough to be taken for a header of one";
  EXPECT_THROW(SqliteRelayStore store(file), StoreFault);
}

TEST_F(SqliteRelayStoreTest, ABackupHoldsTheWholeStateAndOpensAsAStore) {
  const RelayDevice host = hostRecord("Studio");
  const RelayDevice device = clientRecord("Phone", host);
  SqliteRelayStore store(file);
  store.putHost(host, true, kNow);
  store.putClient(device, kNow);
  const fs::path copy = folder / "backup.sqlite";
  store.backup(copy);
  EXPECT_FALSE(fs::exists(fs::path(copy).concat(".partial")));
  SqliteRelayStore restored(copy);
  EXPECT_EQ(restored.client(device.id)->record, device);
  EXPECT_TRUE(restored.host(host.id)->approved);
}

}  // namespace
}  // namespace hx::relay
