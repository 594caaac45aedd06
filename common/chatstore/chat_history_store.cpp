#include "common/chatstore/chat_history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/codec/hex.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "core/base/posix_file.h"
#include "platform/runtime/folders.h"

namespace hx {

namespace fs = std::filesystem;
using Kind = ChatHistoryStoreError::Kind;

namespace {

constexpr std::string_view kIndexFileName = "index.json";
constexpr int kBusyTimeoutMs = 1000;
constexpr std::size_t kMaxExtensionLength = 16;
// Read connections kept idle: enough for the room being paged and a few it
// was switched from, few enough to hold no noticeable count of descriptors.
constexpr std::size_t kMaxIdleReaders = 4;
// What SQLite may keep beside a database; a stale one must never meet a new
// database of the same name.
constexpr std::array<std::string_view, 3> kSidecarSuffixes = {"-journal", "-wal", "-shm"};

// The layout of a room's database. Version 0 kept each line as one JSON body;
// from version 1 the fields every line has are columns of their own, so that
// paging builds most lines without decoding any JSON. A version 0 file is
// upgraded in place by its first connection that may write.
constexpr int kSchemaVersion = 1;

constexpr const char* kRoomTable =
    "CREATE TABLE IF NOT EXISTS room (id INTEGER PRIMARY KEY, metadata BLOB NOT NULL);";
// `more` holds a line's rarer fields (delivery, attachment, reply preview,
// change revision, Codex item, streaming, commentary, trace) as one JSON
// object, NULL when it has none. A version 0 line whose body did not decode
// when its file was upgraded keeps that body in `more` with a NULL role: it
// reads (and fails) as it did before, until a save replaces it.
constexpr const char* kLineTable =
    "CREATE TABLE line (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, date REAL NOT NULL, "
    "role TEXT, text TEXT, origin TEXT, turn TEXT, turnSequence INTEGER, more BLOB);\n"
    "CREATE INDEX timeline ON line(date,seq);";

// The columns a page reads, in the order lineAt() takes them.
constexpr std::string_view kLineColumns = "id,date,role,text,origin,turn,turnSequence,more";

std::string_view userText(Kind kind) {
  switch (kind) {
    case Kind::fileReadUnknown:
      return "The file couldn\u2019t be opened.";
    case Kind::fileWriteUnknown:
      return "The file couldn\u2019t be saved.";
    case Kind::fileReadCorruptFile:
      return "The file couldn\u2019t be opened because it isn\u2019t in the correct format.";
    case Kind::invalidAttachmentName:
      return "The attachment name is not valid.";
  }
  return "The file couldn\u2019t be opened.";
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

bool isPlainExtension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionLength) return false;
  for (const char c : extension) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string readStoredFile(const fs::path& path) {
  auto contents = readWholeFile(path);
  if (!contents) {
    throw fs::filesystem_error("cannot read", path,
                               std::error_code(errno, std::generic_category()));
  }
  return std::move(*contents);
}

template <class T>
T decodeFile(std::string_view contents, const fs::path& path) {
  try {
    return decodeJson<T>(contents);
  } catch (const DecodeError& e) {
    throw DecodeError(path.filename().string() + " is damaged: " + e.what());
  }
}

std::string_view blobText(const void* data, int size) {
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Closes a connection with whatever statements it still holds.
void closeDatabase(sqlite3* db) {
  if (db == nullptr) return;
  while (sqlite3_stmt* left = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(left);
  sqlite3_close(db);
}

// One prepared statement, finalized whatever happens; or, for the reads a
// kept connection repeats, reset and left on the connection for the next
// read of the same SQL, which takes it up again instead of compiling it anew.
class Statement {
 public:
  enum class Use { once, repeated };

  Statement(sqlite3* db, std::string_view sql, Use use = Use::once)
      : db_(db), kept_(use == Use::repeated) {
    if (kept_) {
      for (sqlite3_stmt* held = sqlite3_next_stmt(db, nullptr); held != nullptr;
           held = sqlite3_next_stmt(db, held)) {
        if (sqlite3_stmt_busy(held) == 0 && sql == sqlite3_sql(held)) {
          stmt_ = held;
          return;
        }
      }
    }
    const unsigned flags = kept_ ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt_,
                           nullptr) != SQLITE_OK) {
      throw ChatHistoryStoreError(Kind::fileReadUnknown, "cannot prepare \"" + std::string(sql) +
                                                             "\": " + sqlite3_errmsg(db));
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  void bindText(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void bindBlob(int index, const std::string& bytes) {
    check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
  }
  // Text that stays alive and unchanged until the statement has stepped.
  void bindKeptText(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_STATIC));
  }
  void bindNull(int index) { check(sqlite3_bind_null(stmt_, index)); }
  void bindDouble(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
  void bindInt64(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  // An absent text binds as NULL.
  void bindOptionalText(int index, const std::optional<std::string>& text) {
    if (text) {
      bindKeptText(index, *text);
    } else {
      bindNull(index);
    }
  }

  // True for a row, false when done; anything else is a read failure.
  bool stepRow() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw ChatHistoryStoreError(Kind::fileReadUnknown, failure("read"));
  }
  // A write must run to its end.
  void stepDone() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) {
      throw ChatHistoryStoreError(Kind::fileWriteUnknown, failure("write"));
    }
    sqlite3_reset(stmt_);
  }

  // The column as JSON text; a NULL is a damaged row.
  std::string_view blobColumn(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    if (data == nullptr) {
      if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
        throw ChatHistoryStoreError(Kind::fileReadCorruptFile,
                                    std::string("NULL in a stored row of ") + sqlite3_sql(stmt_));
      }
      return {};  // an empty blob
    }
    return blobText(data, sqlite3_column_bytes(stmt_, column));
  }
  std::int64_t int64Column(int column) { return sqlite3_column_int64(stmt_, column); }
  double doubleColumn(int column) { return sqlite3_column_double(stmt_, column); }
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // The column as text; nothing for a NULL.
  std::optional<std::string_view> textColumn(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::nullopt;
    return blobText(text, sqlite3_column_bytes(stmt_, column));
  }
  const char* sql() const { return sqlite3_sql(stmt_); }
  void clearBindings() { sqlite3_clear_bindings(stmt_); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw ChatHistoryStoreError(Kind::fileWriteUnknown, failure("bind"));
  }
  std::string failure(std::string_view what) const {
    return std::string(what) + " failed in \"" + sqlite3_sql(stmt_) + "\": " + sqlite3_errmsg(db_);
  }

  sqlite3* db_;
  bool kept_;
  sqlite3_stmt* stmt_ = nullptr;
};

[[noreturn]] void damagedRow(const Statement& row, std::string_view column) {
  throw ChatHistoryStoreError(Kind::fileReadCorruptFile, "bad " + std::string(column) +
                                                             " in a stored row of " + row.sql());
}

// The JSON of the fields a line's `more` column holds; nothing when the line
// has none of them.
std::optional<std::string> rarerFields(const ChatLine& line) {
  Json fields = JsonObjectWriter()
                    .put("delivery", line.delivery)
                    .put("attachment", line.attachment)
                    .put("isReplyPreview", line.isReplyPreview)
                    .put("changeRevision", line.changeRevision)
                    .put("codexItemID", line.codexItemID)
                    .put("isStreaming", line.isStreaming)
                    .put("isCommentary", line.isCommentary)
                    .put("turnTrace", line.turnTrace)
                    .take();
  if (fields.empty()) return std::nullopt;
  return dumpJson(fields);
}

void readRarerFields(std::string_view text, ChatLine& line) {
  const Json json = parseJson(text);
  const JsonObjectReader r(json, "ChatLine");
  line.delivery = r.optional<ChatDeliveryState>("delivery");
  line.attachment = r.optional<ChatAttachmentMeta>("attachment");
  line.isReplyPreview = r.optional<bool>("isReplyPreview");
  line.changeRevision = r.optional<std::int64_t>("changeRevision");
  line.codexItemID = r.optional<std::string>("codexItemID");
  line.isStreaming = r.optional<bool>("isStreaming");
  line.isCommentary = r.optional<bool>("isCommentary");
  line.turnTrace = r.optional<ChatTurnTrace>("turnTrace");
}

// The line in the current row of a SELECT of kLineColumns.
ChatLine lineAt(Statement& row) {
  const std::optional<std::string_view> role = row.textColumn(2);
  if (!role) return decodeJson<ChatLine>(row.blobColumn(7));
  const std::optional<std::string_view> id = row.textColumn(0);
  const std::optional<Uuid> parsed = id ? Uuid::parse(*id) : std::nullopt;
  if (!parsed) damagedRow(row, "id");
  const std::optional<std::string_view> text = row.textColumn(3);
  if (!text) damagedRow(row, "text");
  const std::optional<std::string_view> origin = row.textColumn(4);
  const std::optional<MessageOrigin> parsedOrigin =
      origin ? fromRawValue<MessageOrigin>(*origin) : std::nullopt;
  if (!parsedOrigin) damagedRow(row, "origin");
  const std::optional<std::string_view> turn = row.textColumn(5);
  ChatLine line{
      .id = *parsed,
      .role = std::string(*role),
      .text = std::string(*text),
      .date = WallTime::fromReferenceSeconds(row.doubleColumn(1)),
      .origin = *parsedOrigin,
      .codexTurnID = turn ? std::optional<std::string>(*turn) : std::nullopt,
      .turnSequence = row.int64Column(6),
  };
  if (!row.isNull(7)) readRarerFields(row.blobColumn(7), line);
  return line;
}

// Binds a line's fields after `id` (bound by the caller) in the order of
// kLineColumns, as parameters 2 to 8.
void bindLine(Statement& statement, const ChatLine& line) {
  statement.bindDouble(2, line.date.referenceSeconds());
  statement.bindKeptText(3, line.role);
  statement.bindKeptText(4, line.text);
  statement.bindKeptText(5, rawValue(line.origin));
  statement.bindOptionalText(6, line.codexTurnID);
  statement.bindInt64(7, line.turnSequence);
  if (const std::optional<std::string> more = rarerFields(line)) {
    statement.bindBlob(8, *more);
  } else {
    statement.bindNull(8);
  }
}

// One connection to a room's database, for the length of one operation.
class RoomDatabase {
 public:
  enum class Mode { read, write };

  RoomDatabase(const fs::path& path, Mode mode) {
    const bool existed = fs::exists(path);
    if (mode == Mode::write && !existed) {
      // Whatever a deleted database of this name left beside it must not be
      // taken for this new one's journal.
      for (std::string_view suffix : kSidecarSuffixes) fs::remove(withSuffix(path, suffix));
    }
    // A journal left by a writer that was killed mid-save can only be rolled
    // back by a connection that may write; a reader opens read-write then
    // (without creating anything) so the saved lines stay readable.
    const bool recover = mode == Mode::read && fs::exists(withSuffix(path, "-journal"));
    // A connection serves one operation at a time (kept ones are handed out
    // under IdleReaders' lock), so SQLite need not lock it for every call.
    const int flags = SQLITE_OPEN_NOMUTEX |
                      (mode == Mode::write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                       : recover           ? SQLITE_OPEN_READWRITE
                                           : SQLITE_OPEN_READONLY);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK || db_ == nullptr) {
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      closeDatabase(db_);
      throw ChatHistoryStoreError(Kind::fileReadUnknown,
                                  "cannot open " + path.string() + ": " + reason);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (mode == Mode::read) return;
    try {
      if (!existed) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      upgrade();
    } catch (...) {
      closeDatabase(db_);
      throw;
    }
  }
  // A connection this class opened earlier and released.
  explicit RoomDatabase(sqlite3* adopted) : db_(adopted) {}
  RoomDatabase(const RoomDatabase&) = delete;
  RoomDatabase& operator=(const RoomDatabase&) = delete;
  ~RoomDatabase() { closeDatabase(db_); }

  sqlite3* release() { return std::exchange(db_, nullptr); }

  void execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw ChatHistoryStoreError(Kind::fileWriteUnknown,
                                  "\"" + std::string(sql).substr(0, 40) + "\" failed: " + reason);
    }
  }

  int schemaVersion() {
    Statement pragma(db_, "PRAGMA user_version");
    return pragma.stepRow() ? static_cast<int>(pragma.int64Column(0)) : 0;
  }

  std::optional<CachedChatRoom> readRoom() {
    std::optional<CachedChatRoom> room;
    {
      Statement select(db_, "SELECT metadata FROM room WHERE id=1", Statement::Use::repeated);
      if (!select.stepRow()) return std::nullopt;
      room = decodeJson<CachedChatRoom>(select.blobColumn(0));
    }
    ChatHistoryStore::LinePage newest = page(std::nullopt);
    room->lines = std::move(newest.lines);
    room->hasOlderLocalLines = newest.hasMore;
    return room;
  }

  ChatHistoryStore::LinePage page(const std::optional<Uuid>& before) {
    static const std::array<std::string, 2> queries = [] {
      const std::string select = "SELECT " + std::string(kLineColumns) + " FROM line ";
      const std::string order =
          " ORDER BY date DESC,seq DESC LIMIT " + std::to_string(ChatHistoryStore::pageSize + 1);
      return std::array<std::string, 2>{
          select + order,
          select + "WHERE (date,seq) < (SELECT date,seq FROM line WHERE id=?)" + order};
    }();
    Statement select(db_, queries[before ? 1 : 0], Statement::Use::repeated);
    if (before) select.bindText(1, before->toString());
    ChatHistoryStore::LinePage result;
    result.lines.reserve(ChatHistoryStore::pageSize);
    while (select.stepRow()) {
      if (result.lines.size() == ChatHistoryStore::pageSize) {
        result.hasMore = true;
        break;
      }
      result.lines.push_back(lineAt(select));
    }
    std::reverse(result.lines.begin(), result.lines.end());
    return result;
  }

  bool containsLine(const Uuid& id) {
    Statement select(db_, "SELECT 1 FROM line WHERE id=?", Statement::Use::repeated);
    select.bindText(1, id.toString());
    return select.stepRow();
  }

  void writeRoom(const CachedChatRoom& room, const std::optional<CachedChatRoom>& baseline,
                 bool prependingOlder) {
    CachedChatRoom metadata = room;
    metadata.lines.clear();
    execute("BEGIN IMMEDIATE");
    try {
      {
        Statement insert(db_, "INSERT OR REPLACE INTO room VALUES(1,?)");
        insert.bindBlob(1, encodeJson(metadata));
        insert.stepDone();
      }
      if (!baseline || room.lines != baseline->lines) {
        writeLines(room.lines, baseline ? baseline->lines : std::vector<ChatLine>{},
                   prependingOlder);
      }
      execute("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  void writeLines(const std::vector<ChatLine>& lines, const std::vector<ChatLine>& baseline,
                  bool prependingOlder) {
    std::map<Uuid, const ChatLine*> before;
    for (const ChatLine& line : baseline) before[line.id] = &line;

    std::set<Uuid> kept;
    for (const ChatLine& line : lines) kept.insert(line.id);
    {
      Statement remove(db_, "DELETE FROM line WHERE id=?");
      for (const auto& [id, line] : before) {
        if (kept.contains(id)) continue;
        remove.bindText(1, id.toString());
        remove.stepDone();
      }
    }

    std::int64_t nextSeq = 0;
    if (prependingOlder) {
      Statement lowest(db_, "SELECT COALESCE(MIN(seq),0) FROM line");
      if (!lowest.stepRow()) {
        throw ChatHistoryStoreError(Kind::fileReadUnknown, "no lowest seq");
      }
      nextSeq = lowest.int64Column(0) - static_cast<std::int64_t>(lines.size());
    }

    Statement upsert(db_,
                     "INSERT INTO line(id,date,role,text,origin,turn,turnSequence,more,seq) "
                     "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                     "date=excluded.date,role=excluded.role,text=excluded.text,"
                     "origin=excluded.origin,turn=excluded.turn,"
                     "turnSequence=excluded.turnSequence,more=excluded.more");
    for (const ChatLine& line : lines) {
      if (const auto old = before.find(line.id); old != before.end() && *old->second == line) {
        continue;
      }
      upsert.bindText(1, line.id.toString());
      bindLine(upsert, line);
      if (prependingOlder) upsert.bindInt64(9, nextSeq++);
      upsert.stepDone();
    }
  }

  // Brings the file to kSchemaVersion in one transaction: a new file gets the
  // tables, an older one its lines moved into the current layout.
  void upgrade() {
    if (schemaVersion() >= kSchemaVersion) return;
    execute("BEGIN IMMEDIATE");
    try {
      // Another connection may have upgraded the file since the look above.
      if (schemaVersion() < kSchemaVersion) {
        execute(kRoomTable);
        if (hasTable("line")) {
          moveVersion0Lines();
        } else {
          execute(kLineTable);
        }
        execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      }
      execute("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  bool hasTable(const std::string& name) {
    Statement select(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    select.bindText(1, name);
    return select.stepRow();
  }

  // Every version 0 line (one JSON body each) into the current table, with
  // its place (seq), id and date as they were. A body that does not decode is
  // kept as it is (see kLineTable).
  void moveVersion0Lines() {
    execute("DROP INDEX IF EXISTS timeline; ALTER TABLE line RENAME TO line_v0;");
    execute(kLineTable);
    {
      Statement select(db_, "SELECT seq,id,date,body FROM line_v0");
      Statement insert(db_,
                       "INSERT INTO line(id,date,role,text,origin,turn,turnSequence,more,seq) "
                       "VALUES(?,?,?,?,?,?,?,?,?)");
      while (select.stepRow()) {
        const std::string_view body = select.blobColumn(3);
        std::optional<ChatLine> line;
        try {
          line = decodeJson<ChatLine>(body);
        } catch (const DecodeError&) {
        }
        insert.bindText(1, std::string(select.textColumn(1).value_or("")));
        if (line) {
          bindLine(insert, *line);
        } else {
          for (int column = 3; column <= 7; ++column) insert.bindNull(column);
          insert.bindBlob(8, std::string(body));
        }
        // The stored date orders the row, whatever the body says.
        insert.bindDouble(2, select.doubleColumn(2));
        insert.bindInt64(9, select.int64Column(0));
        insert.stepDone();
        insert.clearBindings();
      }
    }
    execute("DROP TABLE line_v0");
  }

  sqlite3* db_ = nullptr;
};

// Read connections left open between operations, so that paging through a room
// neither reopens its database nor re-reads its schema for every page.
struct IdleReaders {
  struct Idle {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
    sqlite3* db = nullptr;
  };

  ~IdleReaders() {
    for (const Idle& idle : connections) closeDatabase(idle.db);
  }

  // A connection to exactly this file, or null.
  sqlite3* take(const fs::path& path, const struct stat& file) {
    const std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->path != path) continue;
      sqlite3* db = it->db;
      const bool same = it->device == file.st_dev && it->inode == file.st_ino;
      connections.erase(it);
      if (same) return db;
      // The room was deleted and made again, or replaced: the connection
      // still reads the old file.
      closeDatabase(db);
      return nullptr;
    }
    return nullptr;
  }

  void give(const fs::path& path, const struct stat& file, sqlite3* db) {
    std::vector<sqlite3*> closing;
    {
      const std::lock_guard lock(mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->path == path) {
          closing.push_back(it->db);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      connections.push_back({path, file.st_dev, file.st_ino, db});
      if (connections.size() > kMaxIdleReaders) {
        closing.push_back(connections.front().db);
        connections.erase(connections.begin());
      }
    }
    for (sqlite3* old : closing) closeDatabase(old);
  }

  // Closes the idle connections to `path`, or to every file when it is empty.
  void drop(const fs::path& path) {
    std::vector<sqlite3*> closing;
    {
      const std::lock_guard lock(mutex);
      std::erase_if(connections, [&](const Idle& idle) {
        if (!path.empty() && idle.path != path) return false;
        closing.push_back(idle.db);
        return true;
      });
    }
    for (sqlite3* db : closing) closeDatabase(db);
  }

  std::mutex mutex;
  // Least recently used first.
  std::vector<Idle> connections;
};

// Runs `read` on a connection to `database`, reusing an idle one to the same
// file. A journal beside the file takes the ordinary opening, which rolls back
// what a killed writer left; so does a file that is not there, which raises
// the ordinary error.
// A new read connection to `database`; a file of an older layout is upgraded
// (by a connection that may write) before it is read.
void openReader(std::optional<RoomDatabase>& db, const fs::path& database) {
  db.emplace(database, RoomDatabase::Mode::read);
  if (db->schemaVersion() >= kSchemaVersion) return;
  db.reset();
  RoomDatabase(database, RoomDatabase::Mode::write);
  db.emplace(database, RoomDatabase::Mode::read);
}

template <class Read>
auto readDatabase(IdleReaders& readers, const fs::path& database, Read&& read) {
  std::optional<RoomDatabase> db;
  struct stat file {};
  if (::stat(database.c_str(), &file) != 0 || fs::exists(withSuffix(database, "-journal"))) {
    openReader(db, database);
    return read(*db);
  }
  sqlite3* idle = readers.take(database, file);
  if (idle != nullptr) {
    db.emplace(idle);
  } else {
    openReader(db, database);
  }
  auto result = read(*db);
  readers.give(database, file, db->release());
  return result;
}

}  // namespace

struct ChatHistoryStore::ReadConnections : IdleReaders {};

ChatHistoryStoreError::ChatHistoryStoreError(Kind kind, std::string detail)
    : Error(std::string(userText(kind))), kind_(kind), detail_(std::move(detail)) {}

int ChatHistoryStoreError::code() const {
  switch (kind_) {
    case Kind::fileReadUnknown:
      return 256;
    case Kind::fileWriteUnknown:
      return 512;
    case Kind::fileReadCorruptFile:
      return 259;
    case Kind::invalidAttachmentName:
      return 4;
  }
  return 256;
}

ChatHistoryStore::ChatHistoryStore(fs::path directory, fs::path attachmentsRoot)
    : directory_(std::move(directory)),
      attachmentsRoot_(std::move(attachmentsRoot)),
      readers_(std::make_shared<ReadConnections>()) {}

fs::path ChatHistoryStore::defaultChatsDirectory(const Folders& folders) {
  return folders.data / "ClientChats";
}

fs::path ChatHistoryStore::defaultAttachmentsRoot(const Folders& folders) {
  return folders.data / "ClientAttachments";
}

std::string ChatHistoryStore::hostFolderName(std::string_view hostID) {
  return lowerHex(crypto::sha256(bytesOf(hostID)));
}

fs::path ChatHistoryStore::hostDirectory(std::string_view hostID, const fs::path& root) const {
  return root / hostFolderName(hostID);
}

std::optional<CachedChatHost> ChatHistoryStore::loadHost(std::string_view hostID) const {
  const fs::path index = hostDirectory(hostID, directory_) / kIndexFileName;
  if (!fs::exists(index)) return std::nullopt;
  return decodeFile<CachedChatHost>(readStoredFile(index), index);
}

void ChatHistoryStore::saveHost(const CachedChatHost& host, std::string_view hostID) const {
  const fs::path folder = hostDirectory(hostID, directory_);
  ensurePrivateFolder(folder);
  replaceFile(folder / kIndexFileName, bytesOf(encodeJson(host)), 0600);
}

std::optional<CachedChatRoom> ChatHistoryStore::loadRoom(const Uuid& id,
                                                         std::string_view hostID) const {
  const fs::path folder = hostDirectory(hostID, directory_);
  const fs::path database = folder / (id.toString() + ".sqlite");
  const fs::path legacy = folder / (id.toString() + ".json");
  if (fs::exists(database)) {
    if (auto room =
            readDatabase(*readers_, database, [](RoomDatabase& db) { return db.readRoom(); })) {
      return room;
    }
  }
  if (!fs::exists(legacy)) return std::nullopt;

  const auto room = decodeFile<CachedChatRoom>(readStoredFile(legacy), legacy);
  RoomDatabase db(database, RoomDatabase::Mode::write);
  db.writeRoom(room, std::nullopt, false);
  std::error_code ignored;
  fs::remove(legacy, ignored);
  return db.readRoom();
}

void ChatHistoryStore::saveRoom(const CachedChatRoom& room, std::string_view hostID,
                                const std::optional<CachedChatRoom>& baseline,
                                bool prependingOlder) const {
  const fs::path folder = hostDirectory(hostID, directory_);
  ensurePrivateFolder(folder);
  RoomDatabase(folder / (room.id.toString() + ".sqlite"), RoomDatabase::Mode::write)
      .writeRoom(room, baseline, prependingOlder);
}

ChatHistoryStore::LinePage ChatHistoryStore::loadLines(const Uuid& roomID, std::string_view hostID,
                                                       const Uuid& before) const {
  const fs::path database = hostDirectory(hostID, directory_) / (roomID.toString() + ".sqlite");
  return readDatabase(*readers_, database, [&](RoomDatabase& db) { return db.page(before); });
}

bool ChatHistoryStore::containsLine(const Uuid& lineID, const Uuid& roomID,
                                    std::string_view hostID) const {
  const fs::path database = hostDirectory(hostID, directory_) / (roomID.toString() + ".sqlite");
  return readDatabase(*readers_, database,
                      [&](RoomDatabase& db) { return db.containsLine(lineID); });
}

void ChatHistoryStore::deleteRooms(const Uuid& roomID, std::string_view hostID) const {
  const fs::path folder = hostDirectory(hostID, directory_);
  const fs::path database = folder / (roomID.toString() + ".sqlite");
  // The database before its journals: a database left without its journal
  // would be worse than a journal left without its database (which the next
  // creation of that database removes).
  std::vector<fs::path> files = {folder / (roomID.toString() + ".json"), database};
  for (std::string_view suffix : kSidecarSuffixes) files.push_back(withSuffix(database, suffix));
  readers_->drop(database);
  for (const fs::path& file : files) fs::remove(file);
}

void ChatHistoryStore::clearHost(std::string_view hostID) const {
  readers_->drop({});
  fs::remove_all(hostDirectory(hostID, directory_));
  fs::remove_all(hostDirectory(hostID, attachmentsRoot_));
}

bool ChatHistoryStore::isValidAttachmentName(std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  if (name.size() < kUuidLength || !Uuid::parse(name.substr(0, kUuidLength))) return false;
  const std::string_view rest = name.substr(kUuidLength);
  return rest.empty() || (rest.front() == '.' && isPlainExtension(rest.substr(1)));
}

std::string ChatHistoryStore::storeAttachment(const fs::path& source,
                                              std::string_view hostID) const {
  const fs::path folder = hostDirectory(hostID, attachmentsRoot_);
  fs::create_directories(folder);
  std::string name = Uuid::random().toString();
  const std::string extension = source.extension().string();
  if (extension.size() > 1 && isPlainExtension(std::string_view(extension).substr(1))) {
    name += extension;
  }
  fs::copy_file(source, folder / name);
  return name;
}

fs::path ChatHistoryStore::attachmentPath(std::string_view name, std::string_view hostID) const {
  if (!isValidAttachmentName(name)) {
    throw ChatHistoryStoreError(
        Kind::invalidAttachmentName,
        "refused attachment name of " + std::to_string(name.size()) + " bytes");
  }
  return hostDirectory(hostID, attachmentsRoot_) / std::string(name);
}

}  // namespace hx
