// The chat history store on a room of 10,000 lines: one save of all of them
// and paging through them 20 at a time, beside raw SQLite doing the same
// inserts and selects of the same lines, each one JSON body (the floor the
// store's columns, checks and per-operation connections add to).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "core/codec/json_codec.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 10000;
constexpr std::string_view kHost = "bench-host";

struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "hx-chat-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~BenchFolder() { fs::remove_all(path); }
  fs::path path;
};

hx::CachedChatRoom bigRoom() {
  hx::CachedChatRoom room{.id = hx::Uuid::random(), .title = "Bench"};
  for (int i = 0; i < kLines; ++i) {
    room.lines.push_back(hx::ChatLine{
        .id = hx::Uuid::random(),
        .role = i % 2 == 0 ? "user" : "assistant",
        .text = "Message number " + std::to_string(i) + " with a sentence or two of text in it.",
        .date = hx::WallTime::fromReferenceSeconds(700000000.0 + i),
        .origin = hx::MessageOrigin::host,
        .codexTurnID = "turn-" + std::to_string(i / 4)});
  }
  return room;
}

void BM_StoreSaveRoom(benchmark::State& state) {
  const hx::CachedChatRoom room = bigRoom();
  BenchFolder folder;
  const hx::ChatHistoryStore store(folder.path / "chats", folder.path / "attachments");
  for (auto _ : state) {
    store.saveRoom(room, kHost, std::nullopt, false);
    state.PauseTiming();
    store.deleteRooms(room.id, kHost);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StoreSaveRoom)->Unit(benchmark::kMillisecond);

void BM_StorePageThroughRoom(benchmark::State& state) {
  const hx::CachedChatRoom room = bigRoom();
  BenchFolder folder;
  const hx::ChatHistoryStore store(folder.path / "chats", folder.path / "attachments");
  store.saveRoom(room, kHost, std::nullopt, false);
  for (auto _ : state) {
    auto loaded = store.loadRoom(room.id, kHost);
    hx::Uuid anchor = loaded->lines.front().id;
    std::size_t seen = loaded->lines.size();
    for (bool more = loaded->hasOlderLocalLines; more;) {
      auto page = store.loadLines(room.id, kHost, anchor);
      anchor = page.lines.front().id;
      seen += page.lines.size();
      more = page.hasMore;
    }
    if (seen != kLines) state.SkipWithError("lines missing");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StorePageThroughRoom)->Unit(benchmark::kMillisecond);

// Raw SQLite: the same schema and rows, bodies encoded beforehand, one
// connection, no checks.
struct RawRows {
  std::vector<std::string> ids;
  std::vector<double> dates;
  std::vector<std::string> bodies;
};

RawRows rawRows() {
  RawRows rows;
  for (const auto& line : bigRoom().lines) {
    rows.ids.push_back(line.id.toString());
    rows.dates.push_back(line.date.referenceSeconds());
    rows.bodies.push_back(hx::encodeJson(line));
  }
  return rows;
}

sqlite3* openRaw(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS line (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, "
               "date REAL NOT NULL, body BLOB NOT NULL);"
               "CREATE INDEX IF NOT EXISTS timeline ON line(date,seq);",
               nullptr, nullptr, nullptr);
  return db;
}

void insertRaw(sqlite3* db, const RawRows& rows) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO line(id,date,body) VALUES(?,?,?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < rows.ids.size(); ++i) {
    sqlite3_bind_text(insert, 1, rows.ids[i].data(), static_cast<int>(rows.ids[i].size()),
                      SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, rows.dates[i]);
    sqlite3_bind_blob(insert, 3, rows.bodies[i].data(), static_cast<int>(rows.bodies[i].size()),
                      SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_RawSqliteInsert(benchmark::State& state) {
  const RawRows rows = rawRows();
  BenchFolder folder;
  for (auto _ : state) {
    const fs::path path = folder.path / "raw.sqlite";
    sqlite3* db = openRaw(path);
    insertRaw(db, rows);
    sqlite3_close(db);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond);

void BM_RawSqlitePageThrough(benchmark::State& state) {
  const RawRows rows = rawRows();
  BenchFolder folder;
  sqlite3* db = openRaw(folder.path / "raw.sqlite");
  insertRaw(db, rows);
  sqlite3_stmt* newest = nullptr;
  sqlite3_stmt* older = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, body FROM line ORDER BY date DESC,seq DESC LIMIT 21", -1,
                     &newest, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT id, body FROM line WHERE (date,seq) < (SELECT date,seq FROM line "
                     "WHERE id=?) ORDER BY date DESC,seq DESC LIMIT 21",
                     -1, &older, nullptr);
  for (auto _ : state) {
    std::size_t seen = 0;
    std::string anchor;
    sqlite3_stmt* page = newest;
    for (;;) {
      std::size_t inPage = 0;
      bool more = false;
      while (sqlite3_step(page) == SQLITE_ROW) {
        if (inPage == 20) {
          more = true;
          break;
        }
        anchor.assign(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)));
        benchmark::DoNotOptimize(sqlite3_column_blob(page, 1));
        ++inPage;
      }
      sqlite3_reset(page);
      seen += inPage;
      if (!more) break;
      page = older;
      sqlite3_bind_text(older, 1, anchor.data(), static_cast<int>(anchor.size()), SQLITE_TRANSIENT);
    }
    if (seen != kLines) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(newest);
  sqlite3_finalize(older);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_RawSqlitePageThrough)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What reading every line as one JSON body costs on its own (how the store
// kept lines before they had columns): the raw rows' bodies decoded.
void BM_DecodeStoredBodies(benchmark::State& state) {
  const RawRows rows = rawRows();
  for (auto _ : state) {
    for (const std::string& body : rows.bodies) {
      benchmark::DoNotOptimize(hx::decodeJson<hx::ChatLine>(body));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_DecodeStoredBodies)->Unit(benchmark::kMillisecond);

}  // namespace
