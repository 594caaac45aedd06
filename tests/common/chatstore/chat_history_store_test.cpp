#include "common/chatstore/chat_history_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/codec/json_codec.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Kind = ChatHistoryStoreError::Kind;

constexpr std::string_view kHost = "host-key-1";

// The result of an SQL text run by the sqlite3 program on a database file.
std::string sqlite(const fs::path& db, const std::string& sql) {
  int status = 0;
  std::string out =
      test::runCommand("sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1", &status);
  EXPECT_EQ(status, 0) << sql << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ChatLine line(int n, double date) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  return ChatLine{.id = Uuid(bytes),
                  .role = "user",
                  .text = "line " + std::to_string(n),
                  .date = WallTime::fromReferenceSeconds(date)};
}

std::vector<ChatLine> lines(int from, int count, double dateStep = 1.0) {
  std::vector<ChatLine> out;
  for (int i = from; i < from + count; ++i) out.push_back(line(i, i * dateStep));
  return out;
}

std::vector<std::string> textsOf(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

CachedChatRoom room(std::vector<ChatLine> lines = {}) {
  return CachedChatRoom{.id = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                        .project = "/p",
                        .title = "Room",
                        .lines = std::move(lines),
                        .draft = "draft",
                        .updatedAt = WallTime::fromReferenceSeconds(100)};
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ChatHistoryStoreTest : public ::testing::Test {
 protected:
  fs::path hostFolder() const { return temp / "chats" / ChatHistoryStore::hostFolderName(kHost); }
  fs::path databaseOf(const CachedChatRoom& r) const {
    return hostFolder() / (r.id.toString() + ".sqlite");
  }

  test::TempFolder temp;
  ChatHistoryStore store{temp / "chats", temp / "attachments"};
};

TEST_F(ChatHistoryStoreTest, FilesSchemaAndJournalMode) {
  EXPECT_FALSE(fs::exists(temp / "chats"));  // nothing until something is saved
  store.saveRoom(room(lines(1, 3)), kHost, std::nullopt, false);
  const fs::path db = databaseOf(room());
  EXPECT_EQ(modeOf(hostFolder()), 0700u);
  EXPECT_EQ(modeOf(db), 0600u);
  EXPECT_EQ(sqlite(db, ".schema"),
            "CREATE TABLE room (id INTEGER PRIMARY KEY, metadata BLOB NOT NULL);\n"
            "CREATE TABLE line (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, date REAL NOT "
            "NULL, body BLOB NOT NULL);\n"
            "CREATE INDEX timeline ON line(date,seq);");
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(sqlite(db, "SELECT seq, id, date FROM line ORDER BY seq"),
            "1|00000000-0000-0000-0000-000000000001|1.0\n"
            "2|00000000-0000-0000-0000-000000000002|2.0\n"
            "3|00000000-0000-0000-0000-000000000003|3.0");
  // The metadata row never carries lines.
  const Json metadata = parseJson(sqlite(db, "SELECT CAST(metadata AS TEXT) FROM room WHERE id=1"));
  EXPECT_EQ(metadata["lines"], Json::array());
  EXPECT_EQ(metadata["title"], "Room");
  EXPECT_EQ(
      ChatLine::fromJson(parseJson(sqlite(db, "SELECT CAST(body AS TEXT) FROM line WHERE seq=2"))),
      line(2, 2));

  store.saveHost(CachedChatHost{}, kHost);
  EXPECT_EQ(modeOf(hostFolder() / "index.json"), 0600u);
  EXPECT_EQ(store.loadHost(kHost), CachedChatHost{});
  EXPECT_FALSE(store.loadHost("other host"));
}

TEST_F(ChatHistoryStoreTest, LoadsTheNewestPage) {
  const struct {
    int stored;
    std::size_t loaded;
    bool older;
  } cases[] = {{0, 0, false}, {1, 1, false}, {20, 20, false}, {21, 20, true}, {45, 20, true}};
  for (const auto& c : cases) {
    store.deleteRooms(room().id, kHost);
    store.saveRoom(room(lines(1, c.stored)), kHost, std::nullopt, false);
    const auto loaded = store.loadRoom(room().id, kHost);
    ASSERT_TRUE(loaded) << c.stored;
    EXPECT_EQ(loaded->lines.size(), c.loaded) << c.stored;
    EXPECT_EQ(loaded->hasOlderLocalLines, c.older) << c.stored;
    if (c.loaded > 0) {
      EXPECT_EQ(loaded->lines.back().text, "line " + std::to_string(c.stored));
    }
    CachedChatRoom expected =
        room(lines(c.stored - static_cast<int>(c.loaded) + 1, static_cast<int>(c.loaded)));
    expected.hasOlderLocalLines = c.older;
    EXPECT_EQ(*loaded, expected) << c.stored;
  }
  EXPECT_FALSE(store.loadRoom(Uuid::random(), kHost));
}

TEST_F(ChatHistoryStoreTest, PagesOlderLinesInOrder) {
  // 45 lines, the middle ones sharing one date: they keep their write order.
  std::vector<ChatLine> all = lines(1, 45);
  for (int i = 10; i < 30; ++i) all[i].date = WallTime::fromReferenceSeconds(10);
  store.saveRoom(room(all), kHost, std::nullopt, false);

  auto loaded = store.loadRoom(room().id, kHost);
  std::vector<ChatLine> seen = loaded->lines;
  bool more = loaded->hasOlderLocalLines;
  int pages = 1;
  while (more) {
    const auto page = store.loadLines(room().id, kHost, seen.front().id);
    EXPECT_LE(page.lines.size(), ChatHistoryStore::pageSize);
    seen.insert(seen.begin(), page.lines.begin(), page.lines.end());
    more = page.hasMore;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, all);

  const auto unknown = store.loadLines(room().id, kHost, Uuid::random());
  EXPECT_TRUE(unknown.lines.empty());
  EXPECT_FALSE(unknown.hasMore);
  EXPECT_TRUE(store.containsLine(all[5].id, room().id, kHost));
  EXPECT_FALSE(store.containsLine(Uuid::random(), room().id, kHost));
}

// Counts the rows that writes touch, with triggers the sqlite3 program adds.
void countWrites(const fs::path& db) {
  sqlite(db,
         "CREATE TABLE writes(what TEXT);"
         "CREATE TRIGGER li AFTER INSERT ON line BEGIN INSERT INTO writes VALUES('line+'||NEW.id); "
         "END;"
         "CREATE TRIGGER lu AFTER UPDATE ON line BEGIN INSERT INTO writes VALUES('line~'||NEW.id); "
         "END;"
         "CREATE TRIGGER ld AFTER DELETE ON line BEGIN INSERT INTO writes VALUES('line-'||OLD.id); "
         "END;"
         "CREATE TRIGGER ri AFTER INSERT ON room BEGIN INSERT INTO writes VALUES('room'); END;");
}

std::string writesSince(const fs::path& db) {
  const std::string out =
      sqlite(db, "SELECT group_concat(what, ' ') FROM writes; DELETE FROM writes;");
  return out;
}

TEST_F(ChatHistoryStoreTest, WritesOnlyWhatChangedAgainstTheBaseline) {
  const CachedChatRoom first = room(lines(1, 5));
  store.saveRoom(first, kHost, std::nullopt, false);
  const fs::path db = databaseOf(first);
  countWrites(db);

  // Same lines: the metadata row only.
  CachedChatRoom renamed = first;
  renamed.title = "Renamed";
  store.saveRoom(renamed, kHost, first, false);
  EXPECT_EQ(writesSince(db), "room");

  // One changed line, one new, one dropped.
  CachedChatRoom edited = renamed;
  edited.lines[1].text = "edited";
  edited.lines.erase(edited.lines.begin() + 3);
  edited.lines.push_back(line(6, 6));
  store.saveRoom(edited, kHost, renamed, false);
  EXPECT_EQ(writesSince(db),
            "room line-00000000-0000-0000-0000-000000000004 "
            "line~00000000-0000-0000-0000-000000000002 line+00000000-0000-0000-0000-000000000006");
  // The changed line kept its place.
  EXPECT_EQ(sqlite(db, "SELECT seq FROM line WHERE id='00000000-0000-0000-0000-000000000002'"),
            "2");

  // Without a baseline every line is upserted and none deleted; a stored line
  // in neither list stays.
  CachedChatRoom newestOnly = edited;
  newestOnly.lines = {edited.lines.back()};
  store.saveRoom(newestOnly, kHost, std::nullopt, false);
  EXPECT_EQ(writesSince(db), "room line~00000000-0000-0000-0000-000000000006");
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM line"), "5");
  EXPECT_TRUE(store.containsLine(line(1, 1).id, first.id, kHost));
}

TEST_F(ChatHistoryStoreTest, PrependsOlderLinesBelowEveryStoredLine) {
  store.saveRoom(room(lines(1, 3)), kHost, std::nullopt, true);
  const fs::path db = databaseOf(room());
  EXPECT_EQ(sqlite(db, "SELECT group_concat(seq, ',') FROM (SELECT seq FROM line ORDER BY seq)"),
            "-3,-2,-1");
  // Older lines with the date of a stored one sort before it.
  std::vector<ChatLine> older = lines(10, 2);
  for (auto& l : older) l.date = WallTime::fromReferenceSeconds(1);
  store.saveRoom(room(older), kHost, std::nullopt, true);
  EXPECT_EQ(sqlite(db, "SELECT group_concat(seq, ',') FROM (SELECT seq FROM line ORDER BY seq)"),
            "-5,-4,-3,-2,-1");
  EXPECT_EQ(textsOf(store.loadRoom(room().id, kHost)->lines),
            (std::vector<std::string>{"line 10", "line 11", "line 1", "line 2", "line 3"}));
}

TEST_F(ChatHistoryStoreTest, MigratesALegacyRoomFileOnce) {
  const CachedChatRoom legacy = room(lines(1, 25));
  fs::create_directories(hostFolder());
  const fs::path file = hostFolder() / (legacy.id.toString() + ".json");
  std::ofstream(file) << encodeJson(legacy);

  const auto loaded = store.loadRoom(legacy.id, kHost);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lines, lines(6, 20));
  EXPECT_TRUE(loaded->hasOlderLocalLines);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(modeOf(databaseOf(legacy)), 0600u);
  EXPECT_EQ(sqlite(databaseOf(legacy), "SELECT min(seq), max(seq), count(*) FROM line"), "1|25|25");
  EXPECT_EQ(store.loadRoom(legacy.id, kHost), loaded);

  // A database whose room table is empty and no legacy file: no room.
  const Uuid empty = Uuid::random();
  sqlite(hostFolder() / (empty.toString() + ".sqlite"),
         "CREATE TABLE room (id INTEGER PRIMARY KEY, metadata BLOB NOT NULL)");
  EXPECT_FALSE(store.loadRoom(empty, kHost));

  // A legacy file that does not decode stays where it is.
  const Uuid broken = Uuid::random();
  std::ofstream(hostFolder() / (broken.toString() + ".json")) << R"({"title":"no id"})";
  EXPECT_THROW(store.loadRoom(broken, kHost), DecodeError);
  EXPECT_TRUE(fs::exists(hostFolder() / (broken.toString() + ".json")));
}

TEST_F(ChatHistoryStoreTest, DamagedFilesAreRefusedClearly) {
  fs::create_directories(hostFolder());
  std::ofstream(hostFolder() / "index.json") << "{\"rooms\": [1,";
  try {
    store.loadHost(kHost);
    ADD_FAILURE() << "a damaged index loaded";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("index.json is damaged"), std::string::npos) << e.what();
  }
  std::ofstream(hostFolder() / "index.json", std::ios::trunc) << R"({"rooms":{}})";
  EXPECT_THROW(store.loadHost(kHost), DecodeError);

  // A NULL where a row's JSON belongs.
  const CachedChatRoom r = room();
  sqlite(databaseOf(r),
         "CREATE TABLE room (id INTEGER PRIMARY KEY, metadata BLOB); "
         "INSERT INTO room VALUES (1, NULL);");
  try {
    store.loadRoom(r.id, kHost);
    ADD_FAILURE() << "a NULL row loaded";
  } catch (const ChatHistoryStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::fileReadCorruptFile);
    EXPECT_EQ(e.code(), 259);
  }

  // Reading a room that has no database creates nothing.
  const Uuid missing = Uuid::random();
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { store.loadLines(missing, kHost, Uuid::random()); },
           [&] { store.containsLine(Uuid::random(), missing, kHost); }}) {
    try {
      read();
      ADD_FAILURE() << "read a missing database";
    } catch (const ChatHistoryStoreError& e) {
      EXPECT_EQ(e.kind(), Kind::fileReadUnknown);
      EXPECT_EQ(std::string(e.what()), "The file couldn\u2019t be opened.");
    }
  }
  EXPECT_FALSE(fs::exists(hostFolder() / (missing.toString() + ".sqlite")));
}

TEST_F(ChatHistoryStoreTest, DeletingRemovesJournalsAndClearingRemovesBothFolders) {
  store.deleteRooms(room().id, kHost);  // nothing there yet
  store.clearHost(kHost);

  store.saveRoom(room(lines(1, 2)), kHost, std::nullopt, false);
  const fs::path db = databaseOf(room());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::ofstream(db.string() + suffix) << "stale";
  }
  std::ofstream(hostFolder() / (room().id.toString() + ".json")) << "{}";
  store.deleteRooms(room().id, kHost);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
  }
  EXPECT_FALSE(fs::exists(hostFolder() / (room().id.toString() + ".json")));
  EXPECT_FALSE(store.loadRoom(room().id, kHost));

  // A journal left without its database never rolls into a new one.
  std::ofstream(db.string() + "-journal") << std::string(4096, '\xd9');
  store.saveRoom(room(lines(1, 1)), kHost, std::nullopt, false);
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(store.loadRoom(room().id, kHost)->lines, lines(1, 1));

  store.saveHost(CachedChatHost{}, kHost);
  const std::string attachment = store.storeAttachment(db, kHost);
  EXPECT_TRUE(fs::exists(store.attachmentPath(attachment, kHost)));
  store.clearHost(kHost);
  EXPECT_FALSE(fs::exists(hostFolder()));
  EXPECT_FALSE(fs::exists(temp / "attachments" / ChatHistoryStore::hostFolderName(kHost)));
  EXPECT_TRUE(fs::exists(temp / "chats"));
}

// Reads keep their connection for the next read; what another store (another
// process, for all this one knows) does to the file in between must show.
TEST_F(ChatHistoryStoreTest, AKeptReadConnectionSeesWhatAnotherStoreDid) {
  const ChatHistoryStore other{temp / "chats", temp / "attachments"};
  const auto newestTexts = [&] { return textsOf(store.loadRoom(room().id, kHost)->lines); };
  other.saveRoom(room(lines(1, 2)), kHost, std::nullopt, false);
  EXPECT_EQ(newestTexts(), textsOf(lines(1, 2)));

  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<ChatLine> expected;
  } cases[] = {
      {"lines added", [&] { other.saveRoom(room(lines(1, 3)), kHost, room(lines(1, 2)), false); },
       lines(1, 3)},
      {"deleted and made again",
       [&] {
         other.deleteRooms(room().id, kHost);
         other.saveRoom(room(lines(50, 2)), kHost, std::nullopt, false);
       },
       lines(50, 2)},
      {"replaced by another file",
       [&] {
         const fs::path staged = hostFolder() / "staged.sqlite";
         fs::copy_file(databaseOf(room()), staged);
         sqlite(staged, "DELETE FROM line WHERE seq=(SELECT MIN(seq) FROM line)");
         fs::rename(staged, databaseOf(room()));
       },
       lines(51, 1)},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(newestTexts(), textsOf(c.expected)) << c.what;
    EXPECT_TRUE(store.containsLine(c.expected.front().id, room().id, kHost)) << c.what;
  }

  other.deleteRooms(room().id, kHost);
  EXPECT_FALSE(store.loadRoom(room().id, kHost));
  EXPECT_THROW(store.loadLines(room().id, kHost, line(51, 51).id), ChatHistoryStoreError);

  // More rooms than connections are kept: each still reads its own lines.
  std::vector<CachedChatRoom> rooms;
  for (int i = 0; i < 7; ++i) {
    CachedChatRoom r = room(lines(100 * i, 1));
    r.id = Uuid::random();
    other.saveRoom(r, kHost, std::nullopt, false);
    rooms.push_back(std::move(r));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const CachedChatRoom& r : rooms) {
      EXPECT_EQ(store.loadRoom(r.id, kHost)->lines, r.lines) << pass;
    }
  }
}

TEST_F(ChatHistoryStoreTest, Attachments) {
  const fs::path source = temp / "photo.PNG";
  std::ofstream(source) << "image bytes";
  const std::string name = store.storeAttachment(source, kHost);
  EXPECT_EQ(name.size(), 40u);
  EXPECT_TRUE(name.ends_with(".PNG"));
  EXPECT_EQ(Uuid::parse(name.substr(0, 36))->toString(), name.substr(0, 36));
  const fs::path stored = store.attachmentPath(name, kHost);
  EXPECT_EQ(stored, temp / "attachments" / ChatHistoryStore::hostFolderName(kHost) / name);
  EXPECT_EQ(test::readFile(stored), "image bytes");

  const struct {
    const char* file;
    std::size_t nameSize;
  } sources[] = {{"README", 36},
                 {"archive.tar.gz", 39},
                 {"notes.very-long-extension", 36},
                 {"odd.ex t", 36},
                 {".hidden", 36}};
  for (const auto& s : sources) {
    std::ofstream(temp / s.file) << "x";
    EXPECT_EQ(store.storeAttachment(temp / s.file, kHost).size(), s.nameSize) << s.file;
  }
  EXPECT_THROW(store.storeAttachment(temp / "missing.txt", kHost), fs::filesystem_error);
}

TEST_F(ChatHistoryStoreTest, HostileAttachmentNamesAreRefusedBeforeAnyPath) {
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string refused[] = {
      "",
      "/etc/passwd",
      "..",
      "../../secret",
      ".hidden",
      uuid + "/../../x",
      uuid + "/x",
      uuid + ".",
      uuid + "..",
      uuid + ".png/..",
      uuid + ".averyveryverylongext",
      uuid + ".p g",
      uuid + std::string(".png\0.txt", 9),
      std::string("\0", 1) + uuid,
      "6F9619FF-8B86-D011-B42D-00C04FC964F",
      "6F9619FF/8B86-D011-B42D-00C04FC964FF",
  };
  for (const std::string& name : refused) {
    try {
      store.attachmentPath(name, kHost);
      ADD_FAILURE() << "accepted " << name;
    } catch (const ChatHistoryStoreError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidAttachmentName);
      EXPECT_EQ(std::string(e.what()), "The attachment name is not valid.");
    }
  }
  for (const std::string& name :
       std::vector<std::string>{uuid, uuid + ".png", "6f9619ff-8b86-d011-b42d-00c04fc964ff.JPEG"}) {
    EXPECT_NO_THROW(store.attachmentPath(name, kHost)) << name;
  }
  EXPECT_FALSE(fs::exists(temp / "attachments"));
}

TEST(ChatHistoryStore, HostFolderNames) {
  EXPECT_EQ(ChatHistoryStore::hostFolderName("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ChatHistoryStore::hostFolderName(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const ChatHistoryStore store("/c", "/a");
  EXPECT_EQ(
      store.attachmentPath("6F9619FF-8B86-D011-B42D-00C04FC964FF", "abc").parent_path().filename(),
      ChatHistoryStore::hostFolderName("abc"));
}

TEST_F(ChatHistoryStoreTest, ABusyDatabaseFailsTheSaveAndWritesNothing) {
  store.saveRoom(room(lines(1, 2)), kHost, std::nullopt, false);
  // Another process holds the write lock for longer than the busy time-out.
  const std::string holder =
      "sqlite3 '" + databaseOf(room()).string() +
      "' 'BEGIN IMMEDIATE; SELECT 1;' '.shell sleep 3' 'COMMIT;' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(holder.c_str()), 0);
  // Wait for the lock to be taken (the holder's journal-less lock shows as
  // SQLITE_BUSY to an immediate transaction).
  bool locked = false;
  for (int i = 0; i < 500 && !locked; ++i) {
    int status = 0;
    test::runCommand("sqlite3 -cmd '.timeout 0' '" + databaseOf(room()).string() +
                         "' 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1",
                     &status);
    locked = status != 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(locked);
  try {
    store.saveRoom(room(lines(1, 3)), kHost, std::nullopt, false);
    ADD_FAILURE() << "saved through a held lock";
  } catch (const ChatHistoryStoreError& e) {
    EXPECT_EQ(e.kind(), Kind::fileWriteUnknown);
    EXPECT_EQ(e.code(), 512);
  }
}

TEST_F(ChatHistoryStoreTest, AKilledSaveLeavesEveryLineSavedBefore) {
  const CachedChatRoom saved = room(lines(1, 50));
  store.saveRoom(saved, kHost, std::nullopt, false);
  const fs::path db = databaseOf(saved);
  const auto committedSize = fs::file_size(db);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // A save far larger than SQLite's page cache, so that pages reach the
    // database file before the commit.
    CachedChatRoom huge = saved;
    huge.lines = lines(1000, 150000);
    for (auto& l : huge.lines) l.text += std::string(200, 'x');
    const char go = 'g';
    if (write(ready[1], &go, 1) != 1) _exit(2);
    try {
      store.saveRoom(huge, kHost, saved, false);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  // Kill it once the transaction has written into the database file itself.
  const fs::path journal = db.string() + "-journal";
  bool midway = false;
  for (int i = 0; i < 20000 && !midway; ++i) {
    std::error_code ec;
    midway = fs::exists(journal) && fs::file_size(db, ec) > committedSize * 4;
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(midway) << "the save ended before it could be interrupted";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(journal));

  // The next load rolls the interrupted save back and finds every saved line.
  const auto loaded = store.loadRoom(saved.id, kHost);
  ASSERT_TRUE(loaded);
  std::vector<ChatLine> all = loaded->lines;
  for (bool more = loaded->hasOlderLocalLines; more;) {
    auto page = store.loadLines(saved.id, kHost, all.front().id);
    all.insert(all.begin(), page.lines.begin(), page.lines.end());
    more = page.hasMore;
  }
  EXPECT_EQ(all, saved.lines);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace hx
