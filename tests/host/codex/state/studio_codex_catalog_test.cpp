// The reader of Codex's state: databases built with the sqlite3 program from
// the schema the pinned Codex creates (tests/data/codex/state), the desktop
// app's global state written by the test, writer locks held by a child.

#include "host/codex/state/studio_codex_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "platform/runtime/unique_fd.h"
#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "core/codec/uuid.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using QueryKind = CatalogQueryError::Kind;

// Thread ids: version 7 (with a creation time) unless said otherwise.
constexpr const char* kInProject = "01a28028-ad12-7c20-9e22-75395ca0cc01";
constexpr const char* kProjectless = "01a28028-ad12-7c20-9e22-75395ca0cc02";
constexpr const char* kAssignedElsewhere = "01a28028-ad12-7c20-9e22-75395ca0cc03";
constexpr const char* kByProjectID = "01a28028-ad12-7c20-9e22-75395ca0cc04";
constexpr const char* kOtherProjectID = "01a28028-ad12-7c20-9e22-75395ca0cc05";
constexpr const char* kEmptyProjectID = "01a28028-ad12-7c20-9e22-75395ca0cc06";
constexpr const char* kAssignedLegacy = "01a28028-ad12-7c20-9e22-75395ca0cc07";
constexpr const char* kAttached = "01a28028-ad12-7c20-9e22-75395ca0cc08";
constexpr const char* kExec = "01a28028-ad12-7c20-9e22-75395ca0cc09";
constexpr const char* kUntitled = "01a28028-ad12-7c20-9e22-75395ca0cc10";
constexpr const char* kBlankTitle = "01a28028-ad12-7c20-9e22-75395ca0cc11";
constexpr const char* kArchived = "01a28028-ad12-7c20-9e22-75395ca0cc12";
constexpr const char* kVersion4 = "6f1d2c3e-0000-4000-8000-000000000013";
constexpr std::int64_t kV7Time = 1797446479122;

bool haveSqlite() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

class CatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveSqlite()) GTEST_SKIP() << "the sqlite3 program is needed to build the fixtures";
    fs::create_directory(home());
    fs::create_directories(project());
  }

  fs::path home() const { return folder / "codex"; }
  fs::path project() const { return folder / "work" / "app"; }

  // Runs SQL on a database of the home with the sqlite3 program.
  void sql(const std::string& database, const std::string& text) {
    const fs::path script = folder / "script.sql";
    std::ofstream(script) << text;
    const std::string command = "sqlite3 " + shellQuoted((home() / database).string()) + " < " + shellQuoted(script.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << text;
  }
  void stateDatabase(const std::string& name = "state_5.sqlite") {
    sql(name, test::readFile(test::testData() / "codex" / "state" / "state_schema.sql"));
  }
  // One thread row with the real table's required columns filled in.
  void thread(const std::string& id, const std::string& title, const std::string& cwd, const std::string& extra = {},
              std::int64_t updatedAtMs = 1797446500000, const std::string& database = "state_5.sqlite") {
    std::string columns = "id,rollout_path,created_at,updated_at,updated_at_ms,source,model_provider,cwd,title,"
                          "sandbox_policy,approval_mode";
    std::string values = "'" + id + "','/nowhere/rollout-" + id + ".jsonl',1797446479," +
                         std::to_string(updatedAtMs / 1000) + "," + std::to_string(updatedAtMs) + ",'vscode','p','" +
                         cwd + "','" + title + "','s','a'";
    sql(database, "INSERT INTO threads(" + columns + ") VALUES(" + values + ");" + extra);
  }
  void globalStateFile(const Json& state) { std::ofstream(home() / ".codex-global-state.json") << state.dump(); }

  test::TempFolder folder;
  StudioCodexCatalog catalog{folder / "codex"};
};

TEST(StudioCodexCatalogHome, CodexHomeVariable) {
  const char* saved = std::getenv("CODEX_HOME");
  const std::string old = saved ? saved : "";
  ::setenv("CODEX_HOME", "", 1);
  EXPECT_EQ(StudioCodexCatalog::defaultHome(), CodexSharedServerPaths::userHomeFolder() / ".codex");
  ::setenv("CODEX_HOME", " /elsewhere/codex ", 1);
  EXPECT_EQ(StudioCodexCatalog::defaultHome(), fs::path(" /elsewhere/codex "));
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(StudioCodexCatalog::defaultHome(), CodexSharedServerPaths::userHomeFolder() / ".codex");
  if (saved) ::setenv("CODEX_HOME", old.c_str(), 1);
}

TEST_F(CatalogTest, HighestNumberedDatabaseIsRead) {
  for (const char* name : {"state_2.sqlite", "state_10.sqlite", "state_9.sqlite", "state_.sqlite", "state_x.sqlite",
                           "state_11.sqlite-wal", "state_12.sqlite.bak", "thread_history_30.sqlite"}) {
    sql(name, std::string("CREATE TABLE marker(name TEXT); INSERT INTO marker VALUES('") + name + "');");
  }
  EXPECT_EQ(catalog.query("SELECT name FROM marker"), (std::vector<StudioCodexCatalog::Row>{{"state_10.sqlite"}}));
  EXPECT_EQ(catalog.query("SELECT name FROM marker", {}, StudioCodexCatalog::Database::threadHistory),
            (std::vector<StudioCodexCatalog::Row>{{"thread_history_30.sqlite"}}));

  const auto kindOf = [](const StudioCodexCatalog& c) -> std::optional<QueryKind> {
    try {
      c.query("SELECT 1");
    } catch (const CatalogQueryError& error) {
      return error.kind();
    }
    return std::nullopt;
  };
  fs::create_directory(folder / "odd");
  std::ofstream(folder / "odd" / "state_.sqlite") << "";
  std::ofstream(folder / "odd" / "state_x.sqlite") << "";
  EXPECT_EQ(kindOf(StudioCodexCatalog(folder / "odd")), QueryKind::missingDatabase);
  EXPECT_EQ(kindOf(StudioCodexCatalog(folder / "missing")), QueryKind::listing);
}

TEST_F(CatalogTest, RowsAsTextBoundValuesAndFailures) {
  sql("state_1.sqlite", "CREATE TABLE t(a TEXT, b INTEGER, c REAL); INSERT INTO t VALUES(NULL, 42, 1.5);"
                        "INSERT INTO t VALUES('x'' OR ''1''=''1', -7, NULL);");
  EXPECT_EQ(catalog.query("SELECT a, b, c FROM t ORDER BY b DESC"),
            (std::vector<StudioCodexCatalog::Row>{{"", "42", "1.5"}, {"x' OR '1'='1", "-7", ""}}));
  EXPECT_EQ(catalog.query("SELECT b FROM t WHERE a=?", {"x' OR '1'='1"}), (std::vector<StudioCodexCatalog::Row>{{"-7"}}));
  EXPECT_TRUE(catalog.query("SELECT b FROM t WHERE a=?", {"' OR 1=1 --"}).empty());
  try {
    catalog.query("SELECT * FROM no_such_table");
    ADD_FAILURE();
  } catch (const CatalogQueryError& error) {
    EXPECT_EQ(error.kind(), QueryKind::statement);
  }
  std::ofstream(home() / "state_2.sqlite") << std::string(4096, 'x');  // not a database
  try {
    catalog.query("SELECT 1 FROM t");
    ADD_FAILURE();
  } catch (const CatalogQueryError& error) {
    EXPECT_TRUE(error.kind() == QueryKind::statement || error.kind() == QueryKind::read);
  }
}

TEST_F(CatalogTest, GlobalStatePrecedenceAndProjectOrder) {
  for (const char* name : {"a", "b", "c", "d", "e"}) fs::create_directories(folder / name);
  std::ofstream(folder / "plain-file") << "x";
  const auto at = [&](const char* name) { return (folder / name).string(); };
  globalStateFile({
      {"local-projects",
       {{"p3", {{"rootPaths", {at("c")}}, {"name", "C"}}},
        {"p1", {{"rootPaths", {at("a")}}, {"name", "A"}}},
        {"p2", {{"rootPaths", {at("b"), at("missing"), "relative/b", at("plain-file")}}, {"name", "B"}}},
        {"p4", Json::object()}}},
      {"project-order", {"p3"}},
      {"electron-saved-workspace-roots", {at("d") + "/"}},
  });
  // The settings database wins key by key; a row of invalid JSON is skipped.
  sql(".codex-global-state.sqlite",
      "CREATE TABLE settings(scope TEXT, key TEXT, value TEXT);"
      "INSERT INTO settings VALUES('global','project-order','[\"p1\"]');"
      "INSERT INTO settings VALUES('global','local-projects','{not json');"
      "INSERT INTO settings VALUES('user','electron-saved-workspace-roots','[]');");
  stateDatabase();
  sql("state_5.sqlite",
      "INSERT INTO projects VALUES('db2','E','{}',2,0,0); INSERT INTO projects VALUES('db1','','{}',1,0,0);"
      "INSERT INTO project_roots VALUES('db1',0,'" + at("a") + "/./');"
      "INSERT INTO project_roots VALUES('db2',0,'" + at("e") + "');");

  const std::vector<StudioCatalogProject> expected = {
      {"A", folder / "a", std::nullopt, std::set<std::string>{"p1", "db1"}},
      {"B", folder / "b", "p2"},
      {"C", folder / "c", "p3"},
      {"d", folder / "d"},
      {"E", folder / "e", "db2"},
  };
  EXPECT_EQ(catalog.projects(), expected);
  EXPECT_EQ(catalog.readProjects(), expected);
  EXPECT_EQ(expected[0].primaryCatalogID(), "db1");

  // A state database that cannot be read: the global state's projects, and
  // the read reported as failed.
  fs::remove(home() / "state_5.sqlite");
  std::ofstream(home() / "state_6.sqlite") << std::string(4096, 'x');
  EXPECT_EQ(catalog.projects().size(), 4u);
  EXPECT_EQ(catalog.readProjects(), std::nullopt);
  // No state database at all is no failure.
  fs::remove(home() / "state_6.sqlite");
  EXPECT_EQ(catalog.readProjects()->size(), 4u);
  // Neither source: nothing.
  fs::remove(home() / ".codex-global-state.json");
  fs::remove(home() / ".codex-global-state.sqlite");
  EXPECT_EQ(catalog.globalState(), std::nullopt);
  EXPECT_TRUE(catalog.projects().empty());
}

TEST_F(CatalogTest, AssembleProjects) {
  using StudioCatalogProjects::assembleProjects;
  const fs::path app = folder / "work" / "app";
  const fs::path later = folder / "later";
  std::ofstream(folder / "file") << "x";
  fs::create_directory_symlink(app, folder / "link");
  const auto projects = assembleProjects({
      {"id-1", "", app.string() + "/"},
      {"", "x", "work/app"},
      {"", "", ""},
      {"id-2", "App", (folder / "work" / "." / "app").string()},
      {"", "Other", app.string()},
      {"id-3", "", (folder / "file").string()},
      {"id-4", "", later.string()},
      {"id-5", "", (folder / "link").string()},
  });
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0], StudioCatalogProject("App", app, std::nullopt, std::set<std::string>{"id-1", "id-2"}));
  EXPECT_EQ(projects[1], StudioCatalogProject("link", folder / "link", "id-5"));

  // A folder made before a later entry for it is taken then; order is that
  // of first appearance.
  fs::create_directory(later);
  const auto again = assembleProjects({{"a", "", later.string()}, {"b", "", app.string()}, {"c", "", later.string()}});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], StudioCatalogProject("later", later, std::nullopt, std::set<std::string>{"a", "c"}));
  EXPECT_EQ(again[1].directory, app);
  EXPECT_TRUE(assembleProjects({}).empty());
}

TEST_F(CatalogTest, DesktopProjectAssignments) {
  globalStateFile({
      {"thread-project-assignments",
       {{"t1", {{"projectId", "p1"}}}, {"t2", {{"projectId", ""}}}, {"t3", {{"projectId", 7}}}, {"t4", Json::object()}}},
      {"projectless-thread-ids", {"t5", "t6"}},
      {"app-server-project-id-by-legacy-project-id-by-host",
       {{"host-a", {{"legacy-1", "p1"}, {"legacy-2", ""}}}, {"host-b", {{"legacy-3", "p3"}}}}},
  });
  DesktopProjectAssignments expected;
  expected.assignedProjectIDByThread = {{"t1", "p1"}};
  expected.projectlessThreadIDs = {"t5", "t6"};
  expected.appServerProjectIDByLegacyID = {{"legacy-1", "p1"}, {"legacy-3", "p3"}};
  EXPECT_EQ(catalog.desktopProjectAssignments(), expected);
  fs::remove(home() / ".codex-global-state.json");
  EXPECT_EQ(catalog.desktopProjectAssignments(), DesktopProjectAssignments{});
}

// A child that holds an exclusive flock on `file` until told to go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    Pipe ready = makePipe();
    Pipe done = makePipe();
    child_ = ::fork();
    if (child_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready.write.get(), &byte, 1) != 1) ::_exit(1);
      done.write.reset();
      (void)!::read(done.read.get(), &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ready.write.reset();
    char byte = 0;
    EXPECT_EQ(::read(ready.read.get(), &byte, 1), 1);
    release_ = std::move(done.write);
  }
  ~LockHolder() { release(); }
  void release() {
    if (child_ <= 0) return;
    release_.reset();
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = 0;
  }

 private:
  pid_t child_ = 0;
  UniqueFd release_;
};

TEST_F(CatalogTest, WriterLocksAndRunningThreads) {
  fs::create_directory(home() / "thread-writer-locks");
  const auto lockFile = [&](const std::string& id) { return home() / "thread-writer-locks" / (id + ".lock"); };
  std::ofstream(lockFile(kProjectless)) << "";
  EXPECT_FALSE(catalog.isWriterLockHeld(kInProject));     // no file
  EXPECT_FALSE(catalog.isWriterLockHeld(kProjectless));   // a file nobody locks
  {
    LockHolder holder(lockFile(kInProject));
    EXPECT_TRUE(catalog.isWriterLockHeld(kInProject));
    // Upper-case ids name the same thread for the caller, but the file is the
    // one Codex made: no such file, no lock.
    EXPECT_FALSE(catalog.isWriterLockHeld("01A28028-AD12-7C20-9E22-75395CA0CC01"));

    sql("thread_history_1.sqlite", test::readFile(test::testData() / "codex" / "state" / "thread_history_schema.sql"));
    sql("thread_history_1.sqlite",
        std::string("INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,status,completed_at) VALUES") +
            "('" + kInProject + "','a',1,'inProgress',NULL),('" + kProjectless + "','b',1,'inProgress',NULL)," +
            "('" + kByProjectID + "','c',1,'completed',5),('not-a-uuid','d',1,'inProgress',NULL);");
    EXPECT_EQ(catalog.runningThreadIDs(), std::set<std::string>{kInProject});
    EXPECT_EQ(catalog.runningThreadIDs({"known"}), (std::set<std::string>{"known", kInProject}));
  }
  EXPECT_FALSE(catalog.isWriterLockHeld(kInProject)) << "free once the holder ended";
  EXPECT_TRUE(catalog.runningThreadIDs().empty());

  // Hostile ids never reach a path: these files are held, but never looked at.
  fs::create_directories(home() / "x");
  for (const std::string id : {"x' OR '1'='1", "../../x", "../x/01a28028-ad12-7c20-9e22-75395ca0cc01"}) {
    const fs::path target = home() / "thread-writer-locks" / (id + ".lock");
    fs::create_directories(target.parent_path());
    LockHolder holder(target);
    EXPECT_FALSE(catalog.isWriterLockHeld(id)) << id;
  }
}

TEST(CodexUUIDTimestamp, VersionSevenTimes) {
  EXPECT_EQ(uuidV7TimestampMs("01a28028-ad12-7c20-9e22-75395ca0ccc8"), kV7Time);
  EXPECT_EQ(uuidV7TimestampMs("01A28028AD127C209E2275395CA0CCC8"), kV7Time);
  EXPECT_EQ(uuidV7TimestampMs(kVersion4), std::nullopt);
  EXPECT_EQ(uuidV7TimestampMs("00000000-0001-7000-8000-000000000000"), std::nullopt);  // before 2020
  EXPECT_EQ(uuidV7TimestampMs("01a28028-ad12-7c20-9e22-75395ca0ccc"), std::nullopt);
  EXPECT_EQ(uuidV7TimestampMs("zza28028-ad12-7c20-9e22-75395ca0ccc8"), std::nullopt);
}

class ThreadTableTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    if (IsSkipped()) return;
    stateDatabase();
    const std::string here = project().string();
    const std::string other = (folder / "other").string();
    fs::create_directory(folder / "other");
    sql("state_5.sqlite", "INSERT INTO projects VALUES('proj','App','{}',1,0,0);"
                          "INSERT INTO project_roots VALUES('proj',0,'" + here + "');");
    globalStateFile({
        {"local-projects", {{"legacy-app", {{"rootPaths", {here}}, {"name", "App"}}}}},
        {"thread-project-assignments",
         {{kAssignedElsewhere, {{"projectId", "someone-else"}}}, {kAssignedLegacy, {{"projectId", "legacy-app"}}}}},
        {"projectless-thread-ids", {kProjectless}},
    });
    thread(kInProject, "In project", here, "", 1797446500000);
    thread(kProjectless, "Projectless", here);
    thread(kAssignedElsewhere, "Elsewhere", here);
    thread(kByProjectID, "By project id", other,
           std::string("UPDATE threads SET project_id='proj' WHERE id='") + kByProjectID + "';", 1797446600000);
    thread(kOtherProjectID, "Other project", here,
           std::string("UPDATE threads SET project_id='another' WHERE id='") + kOtherProjectID + "';");
    thread(kEmptyProjectID, "Empty project id", here,
           std::string("UPDATE threads SET project_id='' WHERE id='") + kEmptyProjectID + "';");
    thread(kAssignedLegacy, "  Legacy\n assigned\tthread   here ", other, "", 1797446500000);
    thread(kAttached, "Attached", here,
           std::string("UPDATE threads SET attached_thread_parent_id='p' WHERE id='") + kAttached + "';");
    thread(kExec, "Exec", here, std::string("UPDATE threads SET source='exec' WHERE id='") + kExec + "';");
    thread(kUntitled, "", here, "", 1797446400000);
    thread(kBlankTitle, "\t", here,
           std::string("UPDATE threads SET updated_at_ms=0, updated_at=0 WHERE id='") + kBlankTitle + "';");
    thread(kArchived, "Archived", here, std::string("UPDATE threads SET archived=1 WHERE id='") + kArchived + "';");
    thread("not-a-uuid", "Test thread", here);
    thread(kVersion4, "Version four", here,
           std::string("UPDATE threads SET updated_at_ms=NULL, updated_at=0 WHERE id='") + kVersion4 + "';");
  }

  StudioCatalogProject app() const { return StudioCatalogProject("App", project(), "proj"); }
};

TEST_F(ThreadTableTest, ProjectThreadsNewestFirst) {
  const auto threads = catalog.recentThreads(app(), 50);
  std::vector<std::string> ids;
  for (const auto& t : threads) ids.push_back(t.id);
  // Same update time: descending ids. The untitled and the projectless,
  // exec, attached, other-project and empty-project-id threads are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{kByProjectID, kAssignedLegacy, kInProject, kVersion4, kBlankTitle}));
  EXPECT_EQ(threads[1].title, "Legacy assigned thread here");
  EXPECT_EQ(threads[4].title, "01a28028") << "a title of white space only";
  EXPECT_EQ(catalog.recentThreads(app(), 0).size(), 1u);
  EXPECT_EQ(catalog.recentThreads(app(), -5).size(), 1u);

  const auto sessions = catalog.projectSessions(app(), std::numeric_limits<std::int64_t>::max(),
                                                std::set<std::string>{kInProject});
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[2].threadID, kInProject);
  EXPECT_TRUE(sessions[2].isRunning);
  EXPECT_FALSE(sessions[0].isRunning);
  EXPECT_EQ(sessions[0].updatedAtMs, 1797446600000);
  EXPECT_EQ(sessions[3].updatedAtMs, 0) << "a version-4 id carries no time";
  EXPECT_EQ(sessions[4].updatedAtMs, kV7Time) << "from the id";
  EXPECT_EQ(sessions[2].preview, "In project");
}

TEST_F(ThreadTableTest, ExactStatementForTheRealColumns) {
  const auto columns = catalog.threadColumns();
  const auto filter = catalog.threadFilter(app(), columns, StudioCodexCatalog::titleExpression(columns));
  EXPECT_EQ(
      StudioCodexCatalog::recentThreadsStatement(columns, filter, 50),
      "SELECT id,coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')) FROM threads WHERE "
      "archived=0 AND (project_id IN (SELECT value FROM json_each(?)) OR (project_id IS NULL AND (id IN (SELECT value "
      "FROM json_each(?)) OR (cwd=? AND id NOT IN (SELECT value FROM json_each(?)))))) AND "
      "trim(coalesce(coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,'')),'')) != '' AND "
      "(attached_thread_parent_id IS NULL OR attached_thread_parent_id = '') AND (source IS NULL OR source != 'exec') "
      "ORDER BY coalesce(updated_at_ms,updated_at*1000) DESC,id DESC LIMIT 50");
  EXPECT_EQ(filter.bindings,
            (std::vector<std::string>{"[\"proj\"]", std::string("[\"") + kAssignedLegacy + "\"]", project().string(),
                                      std::string("[\"") + kAssignedElsewhere + "\",\"" + kAssignedLegacy + "\",\"" +
                                          kProjectless + "\"]"}));
}

TEST_F(ThreadTableTest, ArchivedSnapshotUpdateTimeAndRollout) {
  const auto archived = catalog.archivedThreads(10);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].threadID, kArchived);
  EXPECT_EQ(archived[0].cwd, project().string());
  EXPECT_FALSE(archived[0].projectName);

  const auto snapshot = catalog.threadSnapshotEntries();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->count("not-a-uuid"), 0u);
  EXPECT_EQ(snapshot->count(kArchived), 0u);
  EXPECT_EQ(snapshot->count(kExec), 0u);
  EXPECT_EQ(snapshot->at(kByProjectID),
            (CatalogThreadSnapshotEntry{"By project id", 1797446600000, (folder / "other").string(), "proj"}));
  EXPECT_EQ(snapshot->at(kOtherProjectID).projectID, "another");

  EXPECT_EQ(catalog.threadUpdatedAtMs(kByProjectID), 1797446600000);
  EXPECT_EQ(catalog.threadUpdatedAtMs(kBlankTitle), std::nullopt) << "0 is no time, and no id fallback here";
  EXPECT_EQ(catalog.threadUpdatedAtMs("01a28028-ad12-7c20-9e22-75395ca0ccff"), std::nullopt);
  EXPECT_EQ(catalog.threadUpdatedAtMs("not-a-uuid"), std::nullopt);

  // The stored path is gone: the walk finds the nested file, skipping hidden
  // folders and names without the "-" before the id.
  const fs::path nested = home() / "sessions" / "2026" / "12" / "17";
  fs::create_directories(nested);
  fs::create_directories(home() / "sessions" / ".hidden");
  std::ofstream(home() / "sessions" / ".hidden" / (std::string("rollout-") + kInProject + ".jsonl")) << "";
  std::ofstream(home() / "sessions" / (std::string("rollout") + kInProject + ".jsonl")) << "";
  std::ofstream(nested / (std::string("rollout-2026-") + kInProject + ".jsonl")) << "";
  EXPECT_EQ(catalog.rolloutURL(kInProject), nested / (std::string("rollout-2026-") + kInProject + ".jsonl"));
  EXPECT_EQ(catalog.rolloutURL(kExec), std::nullopt);
  const fs::path stored = folder / "stored.jsonl";
  std::ofstream(stored) << "";
  sql("state_5.sqlite", "UPDATE threads SET rollout_path='" + stored.string() + "' WHERE id='" + kExec + "';");
  EXPECT_EQ(catalog.rolloutURL(kExec), stored);
  EXPECT_EQ(catalog.rolloutURL("../x"), std::nullopt);
}

// Older Codex versions: the same rows in a table without the newer columns.
TEST_F(ThreadTableTest, OlderColumnSets) {
  sql("state_5.sqlite",
      "CREATE TABLE old AS SELECT id, rollout_path, created_at, updated_at, cwd, title, archived, name FROM threads;"
      "DROP TABLE threads; ALTER TABLE old RENAME TO threads;");
  const auto columns = catalog.threadColumns();
  EXPECT_EQ(StudioCodexCatalog::titleExpression(columns), "coalesce(nullif(name,''),nullif(title,''))");
  // Without project_id: desktop assignment and folder alone; exec and
  // attached threads are visible again, as the table cannot tell them.
  const auto threads = catalog.recentThreads(app(), 50);
  std::set<std::string> ids;
  for (const auto& t : threads) ids.insert(t.id);
  EXPECT_EQ(ids, (std::set<std::string>{kInProject, kAssignedLegacy, kOtherProjectID, kEmptyProjectID, kAttached,
                                        kExec, kBlankTitle, kVersion4}));
  const auto sessions = catalog.projectSessions(app(), 50, std::set<std::string>{});
  EXPECT_EQ(sessions.size(), ids.size());

  sql("state_5.sqlite", "DROP TABLE threads;");
  EXPECT_THROW(catalog.recentThreads(app(), 5), CatalogQueryError);
  EXPECT_THROW(catalog.projectSessions(app(), 5, std::set<std::string>{}), CatalogQueryError);
  EXPECT_TRUE(catalog.archivedThreads(5).empty());
  EXPECT_EQ(catalog.threadSnapshotEntries(), std::nullopt);
}

TEST(CodexContentItems, TextsImagesAndBullets) {
  const std::vector<Json> items = {
      {{"type", "text"}, {"text", "one"}},
      {{"type", "text"}, {"text", ""}},
      {{"type", "localImage"}, {"path", "/tmp/shot.png"}},
      {{"type", "localImage"}},
      {{"type", "image"}, {"url", "data:"}},
      {{"type", 3}},
      Json::object(),
  };
  EXPECT_EQ(CodexContentItems::contentItemTexts(items), (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(CodexContentItems::contentItemImageNames(items), (std::vector<std::string>{"shot.png", "Image", "Image"}));
  EXPECT_EQ(CodexContentItems::bulletedLines({"a", "b"}), (std::vector<std::string>{"- a", "- b"}));
}

}  // namespace
}  // namespace hx
