// The state catalog over a Codex home that the real app-server (npm,
// pinned) filled with the mock model: named, unnamed and archived threads in
// two workspaces, read while the server runs (its rows still in the -wal
// file) and after it was killed, checked against the sqlite3 program.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// What the sqlite3 program prints for a statement, one line per row,
// reading the database read-only.
std::vector<std::string> sqliteLines(const fs::path& database, const std::string& sql) {
  const std::string command = "sqlite3 -readonly " + shellQuoted(database.string()) + " " + shellQuoted(sql);
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class CatalogPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is missing";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    second = home->base() / "second";
    fs::create_directory(second);
    ASSERT_EQ(std::system(("git init -q " + shellQuoted(second.string())).c_str()), 0);
    client = test::launchRealStudioCLI(loop, home->workspace());
    watchdog = client->closeAfter(Seconds(300));
    blockOn(loop, client->initialize());
  }

  std::string threadWithTurn(const fs::path& cwd, const std::string& text) {
    Json start = {{"cwd", cwd.string()}};
    const std::string thread =
        blockOn(loop, client->call("thread/start", RPCObject(start))).value.at("thread").at("id").get<std::string>();
    Json input = Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
    blockOn(loop, client->call("turn/start", RPCObject(Json{{"threadId", thread}, {"input", input}})));
    for (;;) {
      const Json message = parseJson(blockOn(loop, client->nextLine()));
      if (message.value("method", "") == "turn/completed") break;
    }
    return thread;
  }

  fs::path stateDatabase() const { return StudioCodexCatalog(home->home()).databasePath(StudioCodexCatalog::Database::state); }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  fs::path second;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> client;
  Timer watchdog;
};

TEST_F(CatalogPeerTest, ThreadsWhileTheServerRunsAndAfterItWasKilled) {
  const std::string named = threadWithTurn(home->workspace(), "Hello one");
  blockOn(loop, client->call("thread/name/set", RPCObject(Json{{"threadId", named}, {"name", "Named thread"}})));
  const std::string elsewhere = threadWithTurn(second, "Hello two");
  const std::string archived = threadWithTurn(home->workspace(), "Archive me");
  blockOn(loop, client->call("thread/archive", RPCObject(Json{{"threadId", archived}})));
  const std::string unnamed = threadWithTurn(home->workspace(), "Hello four");

  const StudioCodexCatalog catalog(home->home());
  const fs::path database = stateDatabase();
  const fs::path wal = fs::path(database.string() + "-wal");
  const StudioCatalogProject workspace("workspace", home->workspace());

  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto before = readWholeFile(database);
    // The sqlite3 program's own view of the workspace's live threads.
    const auto expected = sqliteLines(
        database, "SELECT id FROM threads WHERE archived=0 AND cwd='" + home->workspace().string() +
                      "' ORDER BY coalesce(updated_at_ms,updated_at*1000) DESC, id DESC");
    EXPECT_EQ(expected, (std::vector<std::string>{unnamed, named}));
    std::vector<std::string> ids;
    std::vector<std::string> titles;
    for (const auto& thread : catalog.recentThreads(workspace, 50)) {
      ids.push_back(thread.id);
      titles.push_back(thread.title);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(titles, (std::vector<std::string>{"Hello four", "Named thread"}));

    const auto sessions = catalog.projectSessions(workspace, 50);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].preview, "Hello one");
    EXPECT_GT(sessions[1].updatedAtMs, 0);
    EXPECT_EQ(catalog.threadUpdatedAtMs(named), sessions[1].updatedAtMs);

    const auto archivedList = catalog.archivedThreads(10);
    ASSERT_EQ(archivedList.size(), 1u);
    EXPECT_EQ(archivedList[0].threadID, archived);
    EXPECT_EQ(archivedList[0].cwd, home->workspace().string());

    const auto snapshot = catalog.threadSnapshotEntries();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->size(), 3u);
    EXPECT_EQ(snapshot->at(elsewhere).cwd, second.string());
    EXPECT_EQ(catalog.recentThreads(StudioCatalogProject("second", second), 50).size(), 1u);

    const auto rollout = catalog.rolloutURL(named);
    ASSERT_TRUE(rollout);
    EXPECT_TRUE(fs::exists(*rollout));
    EXPECT_TRUE(catalog.runningThreadIDs().empty());
    EXPECT_EQ(readWholeFile(database), before) << "reading must never change the database";
  };

  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u) << "the server's rows wait in the write-ahead log";
  check("while the server runs");
  // The server holds the writer lock of each thread it has loaded.
  const fs::path lock = home->home() / "thread-writer-locks" / (named + ".lock");
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_TRUE(catalog.isWriterLockHeld(named));
  EXPECT_FALSE(catalog.isWriterLockHeld(archived));

  const pid_t group = client->pid();
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  ASSERT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(20)));
  check("after the server was killed");
  EXPECT_FALSE(catalog.isWriterLockHeld(named)) << "a killed writer holds nothing";

  // What this Codex cannot be made to write: a project with its root, a
  // thread filed under it, a turn left in progress.
  const std::string root = home->workspace().string();
  const std::string writes = "INSERT INTO projects(id,name,position,created_at_ms,updated_at_ms) "
                             "VALUES('p-ws','Workspace',1,0,0);"
                             "INSERT INTO project_roots VALUES('p-ws',0,'" + root + "');"
                             "UPDATE threads SET project_id='p-ws', cwd='/elsewhere' WHERE id='" + unnamed + "';";
  ASSERT_EQ(std::system(("sqlite3 " + shellQuoted(database.string()) + " " + shellQuoted(writes)).c_str()), 0);
  const fs::path history = catalog.databasePath(StudioCodexCatalog::Database::threadHistory);
  const std::string turn = "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,status) VALUES('" + named +
                           "','stuck',99,'inProgress');";
  ASSERT_EQ(std::system(("sqlite3 " + shellQuoted(history.string()) + " " + shellQuoted(turn)).c_str()), 0);

  const auto projects = catalog.projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0], StudioCatalogProject("Workspace", home->workspace(), "p-ws"));
  std::vector<std::string> ids;
  for (const auto& thread : catalog.recentThreads(projects[0], 50)) ids.push_back(thread.id);
  EXPECT_EQ(ids, (std::vector<std::string>{unnamed, named}));
  EXPECT_TRUE(catalog.runningThreadIDs().empty()) << "in progress, but nobody holds its writer lock";
}

}  // namespace
}  // namespace hx
