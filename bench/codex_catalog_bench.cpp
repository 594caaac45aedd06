// The Codex state catalog over a state database of 10,000 threads (the
// schema the pinned Codex creates), beside the same SELECTs run bare through
// the SQLite API: the floor that the column look-up, the filter's global-state
// and project-root reads and the row cleaning add to.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/uuid.h"
#include "host/codex/state/studio_codex_catalog.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 10000;

const char* const kSnapshotSQL =
    "SELECT id, coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')), coalesce(updated_at_ms, "
    "updated_at * 1000, 0), coalesce(cwd,''), coalesce(project_id,'') FROM threads WHERE archived=0 AND "
    "trim(coalesce(coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')),'')) != '' AND "
    "(attached_thread_parent_id IS NULL OR attached_thread_parent_id = '') AND (source IS NULL OR source != 'exec')";

const char* const kSessionsSQL =
    "SELECT id, coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')), coalesce(updated_at_ms, "
    "updated_at * 1000, 0), coalesce(nullif(preview,''), "
    "coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')), '') FROM threads WHERE archived=0 AND "
    "(project_id IN (SELECT value FROM json_each(?)) OR (project_id IS NULL AND (id IN (SELECT value FROM "
    "json_each(?)) OR (cwd=? AND id NOT IN (SELECT value FROM json_each(?)))))) AND "
    "trim(coalesce(coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')),'')) != '' AND "
    "(attached_thread_parent_id IS NULL OR attached_thread_parent_id = '') AND (source IS NULL OR source != 'exec') "
    "ORDER BY coalesce(updated_at_ms,updated_at*1000) DESC, id DESC LIMIT 9223372036854775807";

struct BenchHome {
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "hx-catalog-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    fs::create_directories(path / "work");
    sqlite3* db = nullptr;
    sqlite3_open((path / "state_5.sqlite").c_str(), &db);
    std::ifstream schemaFile(HX_CODEX_STATE_SCHEMA);
    std::stringstream schema;
    schema << schemaFile.rdbuf();
    sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO threads(id,rollout_path,created_at,updated_at,updated_at_ms,source,model_provider,"
                       "cwd,title,sandbox_policy,approval_mode,first_user_message,preview) "
                       "VALUES(?,'/r',1797446479,?,?,'vscode','p',?,?,'s','a',?,?)",
                       -1, &insert, nullptr);
    const std::string cwd = (path / "work").string();
    for (int i = 0; i < kThreads; ++i) {
      const std::string id = hx::Uuid::random().toString();
      const std::string title = "Thread number " + std::to_string(i) + " about a change   in the\tproject";
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, 1797446479 + i);
      sqlite3_bind_int64(insert, 3, (1797446479LL + i) * 1000);
      sqlite3_bind_text(insert, 4, cwd.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, (title + " and a longer preview of its first answer").c_str(), -1,
                        SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~BenchHome() { fs::remove_all(path); }
  fs::path path;
};

BenchHome& home() {
  static BenchHome shared;
  return shared;
}

// The bare floor: one read-only connection, the statement, every column as
// text, closed again.
std::size_t bareSelect(const char* sql, const std::vector<std::string>& bindings) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((home().path / "state_5.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 300);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    sqlite3_bind_text(statement, static_cast<int>(i + 1), bindings[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_data_count(statement); ++c) {
      const auto* text = sqlite3_column_text(statement, c);
      row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows.size();
}

void BM_CatalogThreadSnapshotEntries(benchmark::State& state) {
  const hx::StudioCodexCatalog catalog(home().path);
  for (auto _ : state) benchmark::DoNotOptimize(catalog.threadSnapshotEntries());
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_CatalogThreadSnapshotEntries)->Unit(benchmark::kMillisecond);

void BM_BareSnapshotSelect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareSelect(kSnapshotSQL, {}));
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BareSnapshotSelect)->Unit(benchmark::kMillisecond);

void BM_CatalogProjectSessions(benchmark::State& state) {
  const hx::StudioCodexCatalog catalog(home().path);
  const hx::StudioCatalogProject project("work", home().path / "work");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        catalog.projectSessions(project, std::numeric_limits<std::int64_t>::max(), std::set<std::string>{}));
  }
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_CatalogProjectSessions)->Unit(benchmark::kMillisecond);

void BM_BareProjectSessionsSelect(benchmark::State& state) {
  const std::vector<std::string> bindings = {"[]", "[]", (home().path / "work").string(), "[]"};
  for (auto _ : state) benchmark::DoNotOptimize(bareSelect(kSessionsSQL, bindings));
  state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(BM_BareProjectSessionsSelect)->Unit(benchmark::kMillisecond);

}  // namespace
