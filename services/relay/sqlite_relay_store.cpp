#include "services/relay/sqlite_relay_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

namespace hx::relay {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The schema, one step per version: kMigrations[n] turns version n into n + 1.
constexpr std::array<const char*, SqliteRelayStore::kSchemaVersion> kMigrations{
    R"sql(
    CREATE TABLE hosts (
      row INTEGER PRIMARY KEY,
      id TEXT NOT NULL UNIQUE,
      name TEXT NOT NULL,
      hardware_model TEXT,
      public_key BLOB NOT NULL,
      approved INTEGER NOT NULL,
      first_seen REAL NOT NULL
    );
    CREATE TABLE clients (
      row INTEGER PRIMARY KEY,
      id TEXT NOT NULL UNIQUE,
      host_id TEXT NOT NULL,
      name TEXT NOT NULL,
      hardware_model TEXT,
      public_key BLOB NOT NULL,
      paired_at REAL NOT NULL
    );
    CREATE INDEX clients_by_host ON clients (host_id, row);
    CREATE TABLE bootstrap_tokens (
      row INTEGER PRIMARY KEY,
      id TEXT NOT NULL UNIQUE,
      digest BLOB NOT NULL UNIQUE,
      created REAL NOT NULL,
      used REAL,
      used_by TEXT
    );
    )sql",
};

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw StoreFault(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement whose every value is bound, finalized whatever
// happens.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "cannot prepare \"" + std::string(sql) + "\"");
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& text(int index, std::string_view value) {
    return check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
  }
  Statement& optionalText(int index, const std::optional<std::string>& value) {
    return value ? text(index, *value) : check(sqlite3_bind_null(stmt_, index));
  }
  Statement& blob(int index, ByteView value) {
    return check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
  }
  Statement& number(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
  Statement& integer(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

  bool row() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, std::string("reading \"") + sqlite3_sql(stmt_) + "\" failed");
    return false;
  }
  // Runs a write; the number of rows it changed.
  int run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) fail(db_, std::string("writing \"") + sqlite3_sql(stmt_) + "\" failed");
    return sqlite3_changes(db_);
  }

  std::string textAt(int column) {
    const auto* data = sqlite3_column_text(stmt_, column);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::optional<std::string> optionalTextAt(int column) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return textAt(column);
  }
  Bytes blobAt(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return data == nullptr ? Bytes() : Bytes(data, data + sqlite3_column_bytes(stmt_, column));
  }
  double numberAt(int column) { return sqlite3_column_double(stmt_, column); }
  std::optional<double> optionalNumberAt(int column) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return numberAt(column);
  }
  std::int64_t integerAt(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  Statement& check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "binding a value failed");
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The device columns of a row read by a statement that selects
// id, name, hardware_model, public_key, host_id (or id again), role first.
RelayDevice deviceAt(Statement& s, const char* role) {
  RelayDevice d;
  d.id = s.textAt(0);
  d.name = s.textAt(1);
  d.hardwareModel = s.optionalTextAt(2);
  d.publicKey = s.blobAt(3);
  d.hostID = s.textAt(4);
  d.role = role;
  return d;
}

}  // namespace

struct SqliteRelayStore::Database {
  sqlite3* db = nullptr;

  ~Database() { sqlite3_close(db); }

  void execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string reason = message != nullptr ? message : sqlite3_errmsg(db);
      sqlite3_free(message);
      throw StoreFault(std::string("the relay's state: ") + reason);
    }
  }

  // Runs `work` in one transaction: all of it, or nothing on a throw.
  template <class Work>
  auto transaction(Work&& work) {
    execute("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        execute("COMMIT");
      } else {
        auto result = work();
        execute("COMMIT");
        return result;
      }
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  int userVersion() {
    Statement s(db, "PRAGMA user_version");
    return s.row() ? static_cast<int>(s.integerAt(0)) : 0;
  }
};

SqliteRelayStore::SqliteRelayStore(const fs::path& file) : db_(std::make_unique<Database>()) {
  // Made private before SQLite first writes it; its journal files take the
  // same mode.
  if (!fs::exists(file)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw StoreFault("cannot create " + file.string() + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  if (sqlite3_open_v2(file.c_str(), &db_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail(db_->db, "cannot open " + file.string());
  }
  sqlite3_busy_timeout(db_->db, kBusyTimeoutMs);
  const int version = [&] {
    try {
      return db_->userVersion();
    } catch (const StoreFault&) {
      throw StoreFault(file.string() + " is not a relay's state file");
    }
  }();
  if (version > kSchemaVersion) {
    throw StoreFault(file.string() + " was written by a newer HalvixRelay (schema " + std::to_string(version) +
                     ", this one knows up to " + std::to_string(kSchemaVersion) + "); run that version or restore a backup");
  }
  db_->execute("PRAGMA journal_mode=WAL");
  db_->execute("PRAGMA synchronous=FULL");
  for (int step = version; step < kSchemaVersion; ++step) {
    db_->transaction([&] {
      db_->execute(kMigrations[static_cast<std::size_t>(step)]);
      db_->execute(("PRAGMA user_version=" + std::to_string(step + 1)).c_str());
    });
  }
}

SqliteRelayStore::~SqliteRelayStore() = default;

// --- Hosts ------------------------------------------------------------------------------

namespace {
constexpr const char* kHostColumns = "SELECT id, name, hardware_model, public_key, id, approved, first_seen FROM hosts";

StoredHost hostAt(Statement& s) {
  return StoredHost{deviceAt(s, "host"), s.integerAt(5) != 0, WallTime::fromUnixSeconds(s.numberAt(6))};
}
}  // namespace

std::optional<StoredHost> SqliteRelayStore::host(std::string_view id) {
  Statement s(db_->db, std::string(kHostColumns) + " WHERE id = ?1");
  s.text(1, id);
  if (!s.row()) return std::nullopt;
  return hostAt(s);
}

std::vector<StoredHost> SqliteRelayStore::hosts() {
  Statement s(db_->db, std::string(kHostColumns) + " ORDER BY row");
  std::vector<StoredHost> out;
  while (s.row()) out.push_back(hostAt(s));
  return out;
}

std::size_t SqliteRelayStore::pendingHostCount() {
  Statement s(db_->db, "SELECT count(*) FROM hosts WHERE approved = 0");
  return s.row() ? static_cast<std::size_t>(s.integerAt(0)) : 0;
}

void SqliteRelayStore::putHost(const RelayDevice& record, bool approved, WallTime now) {
  Statement s(db_->db,
              "INSERT INTO hosts (id, name, hardware_model, public_key, approved, first_seen) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
              "hardware_model = excluded.hardware_model, approved = max(approved, excluded.approved)");
  s.text(1, record.id).text(2, record.name).optionalText(3, record.hardwareModel).blob(4, record.publicKey);
  s.integer(5, approved ? 1 : 0).number(6, now.unixSeconds()).run();
}

bool SqliteRelayStore::approveHost(std::string_view id) {
  Statement s(db_->db, "UPDATE hosts SET approved = 1 WHERE id = ?1");
  return s.text(1, id).run() > 0;
}

bool SqliteRelayStore::removeHost(std::string_view id) {
  return db_->transaction([&] {
    Statement clients(db_->db, "DELETE FROM clients WHERE host_id = ?1");
    clients.text(1, id).run();
    Statement host(db_->db, "DELETE FROM hosts WHERE id = ?1");
    return host.text(1, id).run() > 0;
  });
}

// --- Clients ----------------------------------------------------------------------------

namespace {
constexpr const char* kClientColumns = "SELECT id, name, hardware_model, public_key, host_id, paired_at FROM clients";

StoredClient clientAt(Statement& s) {
  return StoredClient{deviceAt(s, "client"), WallTime::fromUnixSeconds(s.numberAt(5))};
}
}  // namespace

std::optional<StoredClient> SqliteRelayStore::client(std::string_view id) {
  Statement s(db_->db, std::string(kClientColumns) + " WHERE id = ?1");
  s.text(1, id);
  if (!s.row()) return std::nullopt;
  return clientAt(s);
}

std::vector<StoredClient> SqliteRelayStore::clients(std::optional<std::string_view> hostID) {
  Statement s(db_->db, std::string(kClientColumns) + (hostID ? " WHERE host_id = ?1" : "") + " ORDER BY row");
  if (hostID) s.text(1, *hostID);
  std::vector<StoredClient> out;
  while (s.row()) out.push_back(clientAt(s));
  return out;
}

void SqliteRelayStore::putClient(const RelayDevice& record, WallTime now) {
  Statement s(db_->db,
              "INSERT INTO clients (id, host_id, name, hardware_model, public_key, paired_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
              "hardware_model = excluded.hardware_model");
  s.text(1, record.id).text(2, record.hostID).text(3, record.name).optionalText(4, record.hardwareModel);
  s.blob(5, record.publicKey).number(6, now.unixSeconds()).run();
}

bool SqliteRelayStore::removeClient(std::string_view id) {
  Statement s(db_->db, "DELETE FROM clients WHERE id = ?1");
  return s.text(1, id).run() > 0;
}

// --- Bootstrap tokens --------------------------------------------------------------------

void SqliteRelayStore::addBootstrapToken(std::string_view id, ByteView digest, WallTime now) {
  Statement s(db_->db, "INSERT INTO bootstrap_tokens (id, digest, created) VALUES (?1, ?2, ?3)");
  s.text(1, id).blob(2, digest).number(3, now.unixSeconds()).run();
}

bool SqliteRelayStore::admitWithBootstrapToken(ByteView digest, const RelayDevice& host, WallTime now) {
  return db_->transaction([&] {
    Statement use(db_->db, "UPDATE bootstrap_tokens SET used = ?1, used_by = ?2 WHERE digest = ?3 AND used IS NULL");
    if (use.number(1, now.unixSeconds()).text(2, host.id).blob(3, digest).run() == 0) return false;
    putHost(host, true, now);
    return true;
  });
}

std::vector<BootstrapToken> SqliteRelayStore::bootstrapTokens() {
  Statement s(db_->db, "SELECT id, created, used, used_by FROM bootstrap_tokens ORDER BY row");
  std::vector<BootstrapToken> out;
  while (s.row()) {
    BootstrapToken t{s.textAt(0), WallTime::fromUnixSeconds(s.numberAt(1)), std::nullopt, s.optionalTextAt(3)};
    if (const auto used = s.optionalNumberAt(2)) t.used = WallTime::fromUnixSeconds(*used);
    out.push_back(std::move(t));
  }
  return out;
}

bool SqliteRelayStore::revokeBootstrapToken(std::string_view id) {
  Statement s(db_->db, "DELETE FROM bootstrap_tokens WHERE id = ?1");
  return s.text(1, id).run() > 0;
}

// --- Backup --------------------------------------------------------------------------------

void SqliteRelayStore::backup(const fs::path& target) {
  const fs::path partial = fs::path(target).concat(".partial");
  fs::remove(partial);
  {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw StoreFault("cannot create " + partial.string() + ": " + std::strerror(errno));
    ::close(fd);
  }
  sqlite3* copy = nullptr;
  const auto cleanUp = [&] {
    sqlite3_close(copy);
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  if (sqlite3_open_v2(partial.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string reason = copy != nullptr ? sqlite3_errmsg(copy) : "out of memory";
    cleanUp();
    throw StoreFault("cannot open " + partial.string() + ": " + reason);
  }
  sqlite3_backup* job = sqlite3_backup_init(copy, "main", db_->db, "main");
  if (job == nullptr) {
    const std::string reason = sqlite3_errmsg(copy);
    cleanUp();
    throw StoreFault("cannot start the backup: " + reason);
  }
  // All pages in one step: the state is small, and one step sees one
  // consistent snapshot.
  const int rc = sqlite3_backup_step(job, -1);
  sqlite3_backup_finish(job);
  if (rc != SQLITE_DONE) {
    const std::string reason = sqlite3_errstr(rc);
    cleanUp();
    throw StoreFault("the backup failed: " + reason);
  }
  sqlite3_close(copy);
  copy = nullptr;
  std::error_code error;
  fs::rename(partial, target, error);
  if (error) {
    cleanUp();
    throw StoreFault("cannot move the backup to " + target.string() + ": " + error.message());
  }
}

}  // namespace hx::relay
