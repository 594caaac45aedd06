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

// The room in tests/data/chat/version0_room.sqlite, a file the store wrote
// while it kept each line as one JSON body (schema version 0): 25 lines, the
// first three saved as prepended older lines (seq -2 to 0), every optional
// field of a line in use somewhere, two lines sharing a date, and text beyond
// ASCII.
CachedChatRoom versionZeroRoom() {
  CachedChatRoom r = room();
  r.id = *Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  r.title = "Before columns";
  std::vector<ChatLine> all = lines(1, 25);
  all[3].delivery = ChatDeliveryState::sending;
  all[4].delivery = ChatDeliveryState::delivered;
  all[4].attachment = ChatAttachmentMeta{.kind = "photo",
                                         .names = {"a.heic", "b.png"},
                                         .totalBytes = 12345,
                                         .localFiles = std::vector<std::string>{"x/a.heic"},
                                         .transferID = Uuid::parse("11111111-2222-4333-8444-555555555555")};
  all[5].setLocalOnly(true);
  for (int i = 6; i < 12; ++i) {
    all[i].role = "assistant";
    all[i].origin = MessageOrigin::host;
    all[i].codexTurnID = "turn-7";
    all[i].turnSequence = i;
    all[i].codexItemID = "msg_" + std::to_string(i);
  }
  all[6].isReplyPreview = true;
  all[7].isStreaming = false;
  all[8].isCommentary = true;
  all[9].changeRevision = 4;
  all[10].text = "Gr\u00fc\u00dfe \u2014 \u65e5\u672c \U0001F600\nsecond line";
  all[11].date = all[10].date;
  all[12].role = "trace";
  all[12].origin = MessageOrigin::host;
  all[12].turnTrace = ChatTurnTrace{
      .turnID = "turn-7",
      .turnSequence = 1,
      .steps = {ChatTraceStep::make("s1", ChatTraceStepKind::reasoning,
                                    ChatTraceStepStatus::completed, "Thinking", "detail",
                                    "/p", 0, 12, 1000, 1012)},
      .startedAtMs = 1000,
      .completedAtMs = 2000,
      .hasFinalAnswer = true,
      .revision = 3};
  r.lines = std::move(all);
  return r;
}

constexpr std::string_view kCurrentSchema =
    "CREATE TABLE room (id INTEGER PRIMARY KEY, metadata BLOB NOT NULL);\n"
    "CREATE TABLE line (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, date REAL NOT NULL, "
    "role TEXT, text TEXT, origin TEXT, turn TEXT, turnSequence INTEGER, more BLOB);\n"
    "CREATE INDEX timeline ON line(date,seq);";

// Every line of a stored room, oldest first, paged as a device would.
std::vector<ChatLine> allLines(const ChatHistoryStore& store, const Uuid& id) {
  const auto loaded = store.loadRoom(id, kHost);
  if (!loaded) return {};
  std::vector<ChatLine> all = loaded->lines;
  for (bool more = loaded->hasOlderLocalLines; more && !all.empty();) {
    auto page = store.loadLines(id, kHost, all.front().id);
    all.insert(all.begin(), page.lines.begin(), page.lines.end());
    more = page.hasMore;
  }
  return all;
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
  EXPECT_EQ(sqlite(db, ".schema"), kCurrentSchema);
  EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "1");
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(sqlite(db, "SELECT seq, id, date FROM line ORDER BY seq"),
            "1|00000000-0000-0000-0000-000000000001|1.0\n"
            "2|00000000-0000-0000-0000-000000000002|2.0\n"
            "3|00000000-0000-0000-0000-000000000003|3.0");
  // The metadata row never carries lines.
  const Json metadata = parseJson(sqlite(db, "SELECT CAST(metadata AS TEXT) FROM room WHERE id=1"));
  EXPECT_EQ(metadata["lines"], Json::array());
  EXPECT_EQ(metadata["title"], "Room");
  // The fields every line has are columns; the rarer ones JSON, when set.
  EXPECT_EQ(sqlite(db, "SELECT role, text, origin, quote(turn), turnSequence, quote(more) "
                       "FROM line WHERE seq=2"),
            "user|line 2|client|NULL|0|NULL");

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

// A store written before lines had columns of their own opens with every
// line, whether a read or a save meets it first.
TEST_F(ChatHistoryStoreTest, UpgradesAStoreOfTheEarlierLayoutKeepingEveryLine) {
  const CachedChatRoom before = versionZeroRoom();
  const ChatLine added = line(90, 90);
  const struct {
    const char* first;
    std::function<void()> open;
    std::vector<ChatLine> expected;
  } cases[] = {
      {"read", [&] { EXPECT_EQ(store.loadRoom(before.id, kHost)->title, "Before columns"); },
       before.lines},
      {"save",
       [&] {
         CachedChatRoom newest = before;
         newest.lines = {added};
         store.saveRoom(newest, kHost, std::nullopt, false);
       },
       [&] {
         std::vector<ChatLine> all = before.lines;
         all.push_back(added);
         return all;
       }()},
  };
  fs::create_directories(hostFolder());
  for (const auto& c : cases) {
    const fs::path db = databaseOf(before);
    fs::copy_file(test::testData() / "chat" / "version0_room.sqlite", db,
                  fs::copy_options::overwrite_existing);
    c.open();
    EXPECT_EQ(sqlite(db, ".schema"), kCurrentSchema) << c.first;
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "1") << c.first;
    // Lines keep their places.
    EXPECT_EQ(sqlite(db, "SELECT min(seq), count(*) FROM line"),
              "-2|" + std::to_string(c.expected.size()))
        << c.first;
    EXPECT_EQ(allLines(store, before.id), c.expected) << c.first;
    EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok") << c.first;
    store.deleteRooms(before.id, kHost);
  }
}

// A line whose JSON no longer decoded when its file was upgraded is kept as
// it was: its page fails as it did before, the rest of the room reads, and a
// save of the line repairs it.
TEST_F(ChatHistoryStoreTest, AnUndecodableLineSurvivesTheUpgrade) {
  const CachedChatRoom before = versionZeroRoom();
  const fs::path db = databaseOf(before);
  fs::create_directories(hostFolder());
  fs::copy_file(test::testData() / "chat" / "version0_room.sqlite", db);
  sqlite(db, "UPDATE line SET body='{\"role\":' WHERE seq=1");

  const auto loaded = store.loadRoom(before.id, kHost);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lines.front(), before.lines[5]);
  EXPECT_EQ(sqlite(db, "SELECT count(*), count(role) FROM line"), "25|24");
  EXPECT_THROW(store.loadLines(before.id, kHost, loaded->lines.front().id), DecodeError);

  CachedChatRoom repaired = before;
  repaired.lines = {before.lines[3]};
  store.saveRoom(repaired, kHost, std::nullopt, false);
  EXPECT_EQ(sqlite(db, "SELECT count(role) FROM line"), "25");
  EXPECT_EQ(allLines(store, before.id), before.lines);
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

  // Line columns that no line could have written; JSON in them fails as
  // JSON does.
  const CachedChatRoom stored = room(lines(1, 1));
  const struct {
    const char* damage;
    bool json;
  } damaged[] = {{"UPDATE line SET role=NULL", false},
                 {"UPDATE line SET text=NULL", false},
                 {"UPDATE line SET origin='elsewhere'", false},
                 {"UPDATE line SET id='not an id'", false},
                 {"UPDATE line SET more='{\\\"delivery\\\":\\\"lost\\\"}'", true},
                 {"UPDATE line SET more='{'", true}};
  for (const auto& d : damaged) {
    store.deleteRooms(stored.id, kHost);
    store.saveRoom(stored, kHost, std::nullopt, false);
    sqlite(databaseOf(stored), d.damage);
    try {
      store.loadRoom(stored.id, kHost);
      ADD_FAILURE() << d.damage << ": loaded";
    } catch (const ChatHistoryStoreError& e) {
      EXPECT_FALSE(d.json) << d.damage;
      EXPECT_EQ(e.kind(), Kind::fileReadCorruptFile) << d.damage;
    } catch (const DecodeError& e) {
      EXPECT_TRUE(d.json) << d.damage << ": " << e.what();
    }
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
