#pragma once

// The chat client with one computer's cache in use and no connection: rooms,
// lines and saves against a real history store in a temporary folder, read
// back through the store and the sqlite3 program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/remote/chat/chat_client_fixture.h"
#include "tests/remote/chat/chat_test_lines.h"
#include "tests/support/test_paths.h"

namespace hx::test {

class ChatRoomsTest : public ChatClientTest {
 protected:
  static constexpr const char* kHost = "HOST-A";

  void SetUp() override {
    ChatClientTest::SetUp();
    client->onChange = [this] { ++changes; };
    client->useStorageHost(kHost);
  }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "ClientChats", temp.path() / "ClientAttachments");
  }
  std::filesystem::path databaseOf(const Uuid& room) const {
    return temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost) /
           (room.toString() + ".sqlite");
  }
  // The sqlite3 program's answer, one row a line.
  std::string sqlite(const Uuid& room, const std::string& sql) const {
    int status = 0;
    std::string out = runCommand("sqlite3 -batch '" + databaseOf(room).string() + "' \"" + sql + "\" 2>&1", &status);
    EXPECT_EQ(status, 0) << sql << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string storedText(const Uuid& room, const ChatLine& line) const {
    return sqlite(room, "SELECT text FROM line WHERE id='" + line.id.toString() + "'");
  }
  int storedLineCount(const Uuid& room) const { return std::stoi(sqlite(room, "SELECT COUNT(*) FROM line")); }
  // Counts the writes of the room's record from now on.
  void countRoomWrites(const Uuid& room) const {
    sqlite(room,
           "CREATE TABLE writes(n INTEGER);"
           "CREATE TRIGGER counted AFTER INSERT ON room BEGIN INSERT INTO writes VALUES(1); END;");
  }
  int roomWrites(const Uuid& room) const { return std::stoi(sqlite(room, "SELECT COUNT(*) FROM writes")); }

  // A folder with a file in it in the place of the room's database: opening
  // and removing it fail, for root too. The database is kept aside.
  void breakStore(const Uuid& room) {
    const auto db = databaseOf(room);
    std::filesystem::create_directories(db.parent_path());
    if (std::filesystem::exists(db)) std::filesystem::rename(db, aside(room));
    std::filesystem::create_directories(db);
    std::ofstream(db / "blocker") << "x";
  }
  void mendStore(const Uuid& room) {
    const auto db = databaseOf(room);
    std::filesystem::remove_all(db);
    if (std::filesystem::exists(aside(room))) std::filesystem::rename(aside(room), db);
  }

  std::vector<ChatLine> numbered(int count, double from = 1000) const {
    std::vector<ChatLine> out;
    for (int i = 0; i < count; ++i) out.push_back(chatLine("user", "line " + std::to_string(i), from + i));
    return out;
  }
  CachedChatRoom roomWith(std::vector<ChatLine> lines, std::string title = "Room") const {
    return CachedChatRoom{.id = Uuid::random(),
                          .project = "/src/app",
                          .title = std::move(title),
                          .lines = std::move(lines),
                          .updatedAt = WallTime::fromReferenceSeconds(500)};
  }
  static std::vector<std::string> texts(const std::vector<ChatLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
  CachedChatRoom& loaded(const Uuid& room) { return Access::loadedRooms(*client).at(room); }

  // Virtual time passes.
  void wait(double seconds) {
    loop.advance(Seconds(seconds));
    loop.runUntilIdle();
  }

  int changes = 0;

 private:
  std::filesystem::path aside(const Uuid& room) const {
    return temp.path() / (room.toString() + ".aside");
  }
};

}  // namespace hx::test
