// The broker's catalog against a scripted app-server: the rules that turn
// "thread/list" entries into threads, paging and its guards, when a method
// counts as unsupported, project membership, the project list merged with
// the state files (a global state file and, where the state database is
// needed, one built with the sqlite3 program from Codex's schema).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Broker = HostCodexBroker;
using ListedRecord = HostCodexBroker::RPCThreadRecord;
using ScriptedCall = test::FakeRPCTransport::Call;

// A version-7 id and the creation time it carries.
constexpr const char* kV7Thread = "01a28028-ad12-7c20-9e22-75395ca0cc01";
constexpr std::int64_t kV7ThreadTime = 1797446479122;

ListedRecord listedRecord(const std::string& id, const std::string& title,
                          std::int64_t updatedAtMs = 0) {
  ListedRecord record;
  record.id = id;
  record.title = title;
  record.preview = title;
  record.updatedAtMs = updatedAtMs;
  return record;
}

Json listedThread(const std::string& id, const std::string& name,
                  std::int64_t updatedAt = 1797446500) {
  return Json{{"id", id}, {"name", name}, {"preview", ""}, {"updatedAt", updatedAt}};
}

Json listPage(const std::vector<Json>& data,
              const std::optional<std::string>& next = std::nullopt) {
  Json page = Json::object();
  page["data"] = data;
  page["nextCursor"] = next ? Json(*next) : Json(nullptr);
  return page;
}

std::function<Json(const ScriptedCall&)> answerWith(Json result) {
  return [result](const ScriptedCall&) { return result; };
}

std::function<Json(const ScriptedCall&)> failWith(std::int64_t code, std::string message) {
  return [code, message](const ScriptedCall&) -> Json { throw StudioCLIError(code, message); };
}

struct RecordCase {
  const char* what;
  Json entry;
  std::set<std::string> running;
  std::optional<ListedRecord> expected;
};

TEST(BrokerThreadRecord, RulesInTableOrder) {
  const std::string longName(200, 'n');
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "e\xCC\x81";  // e + combining acute: one character each
  std::string sixtyAccents;
  for (int i = 0; i < 60; ++i) sixtyAccents += "e\xCC\x81";

  const auto with = [](ListedRecord record, const std::function<void(ListedRecord&)>& change) {
    change(record);
    return record;
  };
  const ListedRecord plain = listedRecord("t1", "Fix it", 1797446500000);

  const std::vector<RecordCase> cases = {
      {"white space and line breaks fold to one space",
       {{"id", "t1"}, {"name", "  Fix\n\tit  "}, {"updatedAt", 1797446500}},
       {},
       plain},
      {"no name and no preview",
       {{"id", "t1"}, {"name", " \n "}, {"preview", ""}},
       {},
       std::nullopt},
      {"a 200-character name gives a 60-character title and preview",
       {{"id", "t1"}, {"name", longName}, {"updatedAt", 1797446500}},
       {},
       listedRecord("t1", std::string(60, 'n'), 1797446500000)},
      {"cut by characters, not bytes",
       {{"id", "t1"}, {"name", accents}, {"updatedAt", 1797446500}},
       {},
       listedRecord("t1", sixtyAccents, 1797446500000)},
      {"the preview when there is no name; cut to 120",
       {{"id", "t1"}, {"preview", " " + std::string(130, 'p')}, {"updatedAt", 1797446500}},
       {},
       with(listedRecord("t1", std::string(60, 'p'), 1797446500000),
            [](ListedRecord& r) { r.preview = std::string(120, 'p'); })},
      {"seconds, and later milliseconds",
       {{"id", "t1"}, {"name", "Fix it"}, {"updatedAt", 1797446500}, {"recencyAt", 1797446600123}},
       {},
       with(plain, [](ListedRecord& r) { r.updatedAtMs = 1797446600123; })},
      {"seconds later than milliseconds",
       {{"id", "t1"}, {"name", "Fix it"}, {"updatedAt", 1797446700}, {"recencyAt", 1797446600123}},
       {},
       with(plain, [](ListedRecord& r) { r.updatedAtMs = 1797446700000; })},
      {"a fractional time and a text time",
       {{"id", "t1"}, {"name", "Fix it"}, {"updatedAt", 1797446500.9}, {"recencyAt", "1797446900"}},
       {},
       plain},
      {"no time: the version-7 id's",
       {{"id", kV7Thread}, {"name", "Fix it"}},
       {},
       listedRecord(kV7Thread, "Fix it", kV7ThreadTime)},
      {"no time and another id: 0",
       {{"id", "6f1d2c3e-0000-4000-8000-000000000013"}, {"name", "Fix it"}, {"updatedAt", -5}},
       {},
       listedRecord("6f1d2c3e-0000-4000-8000-000000000013", "Fix it", 0)},
      {"no id", {{"name", "Fix it"}}, {}, std::nullopt},
      {"an empty id", {{"id", ""}, {"name", "Fix it"}}, {}, std::nullopt},
      {"ephemeral", {{"id", "t1"}, {"name", "Fix it"}, {"ephemeral", true}}, {}, std::nullopt},
      {"ephemeral as text is no boolean",
       {{"id", "t1"}, {"name", "Fix it"}, {"ephemeral", "true"}, {"updatedAt", 1797446500}},
       {},
       plain},
      {"attached",
       {{"id", "t1"}, {"name", "Fix it"}, {"attached_to_thread_id", "p"}},
       {},
       std::nullopt},
      {"attached through the parent key",
       {{"id", "t1"}, {"name", "Fix it"}, {"attachedThreadParentId", "p"}},
       {},
       std::nullopt},
      {"the first attached key holding text decides",
       {{"id", "t1"},
        {"name", "Fix it"},
        {"attachedToThreadId", ""},
        {"attached_to_thread_id", "p"},
        {"updatedAt", 1797446500}},
       {},
       plain},
      {"a null attached key is passed over",
       {{"id", "t1"},
        {"name", "Fix it"},
        {"attachedToThreadId", nullptr},
        {"attached_to_thread_id", "p"}},
       {},
       std::nullopt},
      {"a child", {{"id", "t1"}, {"name", "Fix it"}, {"parent_thread_id", "p"}}, {}, std::nullopt},
      {"exec in capitals",
       {{"id", "t1"}, {"name", "Fix it"}, {"source", "EXEC"}},
       {},
       std::nullopt},
      {"a sub-agent",
       {{"id", "t1"}, {"name", "Fix it"}, {"source", {{"subAgent", {{"depth", 1}}}}}},
       {},
       std::nullopt},
      {"a sub-agent, snake case",
       {{"id", "t1"}, {"name", "Fix it"}, {"source", {{"sub_agent", 1}}}},
       {},
       std::nullopt},
      {"another source object stays",
       {{"id", "t1"}, {"name", "Fix it"}, {"source", {{"mcp", 1}}}, {"updatedAt", 1797446500}},
       {},
       plain},
      {"cwd and project id",
       {{"id", "t1"},
        {"name", "Fix it"},
        {"cwd", "/w/a"},
        {"projectId", "p-1"},
        {"updatedAt", 1797446500}},
       {},
       with(plain,
            [](ListedRecord& r) {
              r.cwd = "/w/a";
              r.projectID = "p-1";
            })},
      {"an empty project id is none",
       {{"id", "t1"}, {"name", "Fix it"}, {"projectId", ""}, {"updatedAt", 1797446500}},
       {},
       plain},
      {"in progress in any letter case, with its flags",
       {{"id", "t1"},
        {"name", "Fix it"},
        {"status", {{"type", "InPROGRESS"}, {"activeFlags", {"waitingOnApproval"}}}},
        {"updatedAt", 1797446500}},
       {},
       with(plain,
            [](ListedRecord& r) {
              r.isRunning = true;
              r.activeFlags = {"waitingOnApproval"};
            })},
      {"a status as text is not running",
       {{"id", "t1"}, {"name", "Fix it"}, {"status", "active"}, {"updatedAt", 1797446500}},
       {},
       plain},
      {"unless the broker runs a turn of it",
       {{"id", "t1"},
        {"name", "Fix it"},
        {"status", {{"type", "idle"}}},
        {"updatedAt", 1797446500}},
       {"t1"},
       with(plain, [](ListedRecord& r) { r.isRunning = true; })},
  };
  for (const RecordCase& c : cases) {
    EXPECT_EQ(CodexCatalog::threadRecord(c.entry, c.running), c.expected) << c.what;
  }
}

TEST(BrokerThreadRecord, ThreadOrder) {
  std::vector<ListedRecord> records = {listedRecord("a", "A", 5), listedRecord("c", "C", 7),
                                       listedRecord("b", "B", 5), listedRecord("é", "E", 5),
                                       listedRecord("z", "Z", 0)};
  CodexCatalog::sortInThreadOrder(records);
  std::vector<std::string> ids;
  for (const ListedRecord& r : records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "é", "b", "a", "z"}));
}

class BrokerCatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("CODEX_HOME");
    if (saved) savedHome = saved;
    fs::create_directories(home());
    ::setenv("CODEX_HOME", home().c_str(), 1);
    broker = Broker::create(loop);
    broker->onEvent = [this](Broker::Event event) { events.push_back(std::move(event)); };
    HostCodexBrokerTestAccess::setConnection(*broker, fake);
  }
  void TearDown() override {
    broker->stop();
    if (savedHome) {
      ::setenv("CODEX_HOME", savedHome->c_str(), 1);
    } else {
      ::unsetenv("CODEX_HOME");
    }
  }

  // A new connection to the same scripted server: nothing decided yet.
  void reconnect() {
    broker->stop();
    fake->alive = true;
    HostCodexBrokerTestAccess::setConnection(*broker, fake);
  }

  fs::path home() const { return folder / "codex"; }
  fs::path makeFolder(const std::string& name) {
    fs::create_directories(folder / name);
    return folder / name;
  }
  void globalState(const Json& state) {
    std::ofstream(home() / ".codex-global-state.json") << state.dump();
  }
  // A state database of Codex's schema, with SQL run on it by the sqlite3
  // program; false when the program is missing.
  bool stateDatabase(const std::string& rows) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return false;
    const fs::path script = folder / "state.sql";
    std::ofstream(script) << test::readFile(test::testData() / "codex" / "state" /
                                            "state_schema.sql")
                          << rows;
    const std::string command = "sqlite3 " + shellQuoted((home() / "state_5.sqlite").string()) +
                                " < " + shellQuoted(script.string());
    return std::system(command.c_str()) == 0;
  }
  static std::string threadRow(const std::string& id, const std::string& title,
                               const std::string& cwd, std::int64_t updatedAtMs, bool archived) {
    return "INSERT INTO "
           "threads(id,rollout_path,created_at,updated_at,updated_at_ms,source,model_provider,cwd,"
           "title,"
           "sandbox_policy,approval_mode,archived) VALUES('" +
           id + "','/nowhere/" + id + ".jsonl',1797446479," + std::to_string(updatedAtMs / 1000) +
           "," + std::to_string(updatedAtMs) + ",'vscode','p','" + cwd + "','" + title +
           "','s','a'," + (archived ? "1" : "0") + ");\n";
  }

  std::size_t callsWithLimit(const std::string& method, std::int64_t limit) const {
    std::size_t count = 0;
    for (const ScriptedCall& call : fake->calls)
      count += call.method == method && call.params.value("limit", 0) == limit;
    return count;
  }

  test::TempFolder folder;
  std::optional<std::string> savedHome;
  ManualEventLoop loop;
  std::shared_ptr<test::FakeRPCTransport> fake = std::make_shared<test::FakeRPCTransport>();
  std::shared_ptr<Broker> broker;
  std::vector<Broker::Event> events;
};

// --- Thread list -------------------------------------------------------------

TEST_F(BrokerCatalogTest, ThreadListPagesAndTheirGuards) {
  // A repeated cursor ends the paging at once.
  fake->answers.push_back(answerWith(listPage({listedThread("a", "A")}, "c1")));
  fake->answers.push_back(answerWith(listPage({listedThread("b", "B")}, "c1")));
  auto records = blockOn(loop, broker->listThreads(false));
  EXPECT_EQ(records.size(), 2u);
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[0].params.dump(),
            R"({"archived":false,"useStateDbOnly":true,"sortKey":"updated_at","limit":200})");
  EXPECT_EQ(
      fake->calls[1].params.dump(),
      R"({"archived":false,"useStateDbOnly":true,"sortKey":"updated_at","limit":200,"cursor":"c1"})");
  EXPECT_EQ(brokerCatalog(*broker).supportsThreadListRPC(), true);

  // A server that always has another page is cut off after ten.
  fake->calls.clear();
  for (int i = 0; i < 12; ++i) {
    fake->answers.push_back(answerWith(
        listPage({listedThread("t" + std::to_string(i), "T")}, "c" + std::to_string(i))));
  }
  records = blockOn(loop, broker->listThreads(true, 2000));
  EXPECT_EQ(records.size(), 10u);
  EXPECT_EQ(fake->calls.size(), 10u);
  EXPECT_EQ(fake->calls[0].params.value("archived", false), true);
  fake->answers.clear();

  // Paging stops as soon as the limit is reached; the page size follows it.
  fake->calls.clear();
  fake->answers.push_back(answerWith(listPage({listedThread("a", "A"), listedThread("b", ""),
                                               listedThread("c", "C"), listedThread("d", "D")},
                                              "c9")));
  records = blockOn(loop, broker->listThreads(false, 2));
  EXPECT_EQ(records, (std::vector<ListedRecord>{listedRecord("a", "A", 1797446500000),
                                                listedRecord("c", "C", 1797446500000)}))
      << "the untitled entry does not count";
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0].params.value("limit", 0), 2);

  // Malformed pages are empty; a missing cursor ends the paging.
  fake->calls.clear();
  fake->answers.push_back(answerWith(Json{{"data", {1, 2}}, {"nextCursor", "c1"}}));
  fake->answers.push_back(answerWith(Json{{"data", "none"}, {"nextCursor", 7}}));
  EXPECT_TRUE(blockOn(loop, broker->listThreads(false, 5)).empty());
  EXPECT_EQ(fake->calls.size(), 2u);
}

TEST_F(BrokerCatalogTest, ThreadListFailures) {
  // Another error passes on unchanged, drops the earlier pages and decides
  // nothing.
  fake->answers.push_back(answerWith(listPage({listedThread("a", "A")}, "c1")));
  fake->answers.push_back(failWith(-32603, "internal"));
  try {
    blockOn(loop, broker->listThreads(false));
    ADD_FAILURE() << "no error";
  } catch (const StudioCLIError& error) {
    EXPECT_EQ(error.code(), -32603);
    EXPECT_EQ(error.message(), "internal");
  }
  EXPECT_EQ(brokerCatalog(*broker).supportsThreadListRPC(), true) << "the first page succeeded";

  struct Unsupported {
    std::int64_t code;
    const char* message;
  };
  for (const Unsupported& answer :
       {Unsupported{-32601, "Method not found"},
        Unsupported{
            -32600,
            "Invalid request: unknown variant `thread/list`, expected one of `initialize`"}}) {
    SCOPED_TRACE(answer.message);
    reconnect();
    fake->calls.clear();
    fake->answers.push_back(failWith(answer.code, answer.message));
    EXPECT_THROW(blockOn(loop, broker->listThreads(false)), StudioCLIError);
    EXPECT_EQ(brokerCatalog(*broker).supportsThreadListRPC(), false);
    try {
      blockOn(loop, broker->listThreads(false));
      ADD_FAILURE() << "no error";
    } catch (const StudioCLIError& error) {
      EXPECT_EQ(error.code(), -32601);
      EXPECT_EQ(error.message(), "thread/list unsupported");
    }
    EXPECT_EQ(fake->calls.size(), 1u) << "nothing is sent once the method is turned down";
  }
}

// --- Catalog and project threads ---------------------------------------------

TEST_F(BrokerCatalogTest, CatalogMembershipAndIndex) {
  const fs::path a = makeFolder("a");
  const fs::path b = makeFolder("b");
  const fs::path c = makeFolder("c");
  globalState({{"thread-project-assignments", {{"assigned", {{"projectId", "legacy-c"}}}}},
               {"projectless-thread-ids", {"loose"}},
               {"app-server-project-id-by-legacy-project-id-by-host",
                {{"local", {{"legacy-c", "id-c"}}}}}});
  // The broker itself runs a turn of "mine".
  brokerThreads(*broker).state("mine").activeTurnID = "turn-1";

  const auto entry = [](const std::string& id, const std::string& name, std::int64_t updatedAt,
                        const fs::path& cwd,
                        const std::optional<std::string>& projectID = std::nullopt) {
    Json e = listedThread(id, name, updatedAt);
    e["cwd"] = cwd.string() + "/";  // standardized before it is compared
    if (projectID) e["projectId"] = *projectID;
    return e;
  };
  const Json page = listPage({
      entry("in-a", "In A", 100, b, "id-a"),  // explicitly A, though it lives in B's folder
      entry("by-folder", "By folder", 300, b),
      entry("shared", "Shared", 200, a, "id-shared"),
      entry("assigned", "Assigned", 250, a),  // assigned through a legacy id
      entry("loose", "Loose", 260, b),        // projectless, though in B's folder
      entry("mine", "Mine", 100, b),
      entry("elsewhere", "Elsewhere", 50, folder / "d", "id-unknown"),
      {{"id", "busy"}, {"name", "Busy"}, {"cwd", "/nowhere"}, {"status", {{"type", "running"}}}},
  });
  const std::vector<Broker::CatalogProjectInput> projects = {
      {"A", StudioCatalogProject("Project A", a, std::nullopt,
                                 std::set<std::string>{"id-a", "id-shared"})},
      {"B", StudioCatalogProject("Project B", b, std::nullopt, std::set<std::string>{"id-b"})},
      {"C", StudioCatalogProject("Project C", c, std::nullopt,
                                 std::set<std::string>{"id-c", "id-shared"})},
  };

  fake->answers.push_back(answerWith(page));
  const auto result = blockOn(loop, broker->loadCatalog(projects, false));
  ASSERT_TRUE(std::holds_alternative<Broker::CatalogLoad>(result));
  const auto& load = std::get<Broker::CatalogLoad>(result);
  ASSERT_EQ(load.nodes.size(), 3u);
  const auto ids = [&](std::size_t node) {
    std::vector<std::string> out;
    for (const auto& session : load.nodes[node].sessions) out.push_back(session.threadID);
    return out;
  };
  EXPECT_EQ(load.nodes[0].projectID, "A");
  EXPECT_EQ(load.nodes[0].name, "Project A");
  EXPECT_EQ(ids(0), (std::vector<std::string>{"in-a"}));
  EXPECT_EQ(ids(1), (std::vector<std::string>{"by-folder", "mine"})) << "in thread order";
  EXPECT_EQ(ids(2), (std::vector<std::string>{"assigned", "shared"}))
      << "a shared catalog id goes to the later project";
  EXPECT_TRUE(load.nodes[1].sessions[1].isRunning);
  EXPECT_EQ(load.runningThreadIDs, (std::set<std::string>{"busy", "mine"}));
  EXPECT_FALSE(load.index);

  // Without projects: the running set and every visible thread.
  fake->answers.push_back(answerWith(page));
  const auto bare = blockOn(loop, broker->loadCatalog({}, true));
  ASSERT_TRUE(std::holds_alternative<Broker::CatalogLoad>(bare));
  const auto& index = std::get<Broker::CatalogLoad>(bare);
  EXPECT_TRUE(index.nodes.empty());
  EXPECT_EQ(index.runningThreadIDs, (std::set<std::string>{"busy", "mine"}));
  ASSERT_TRUE(index.index);
  EXPECT_EQ(index.index->size(), 8u);
  EXPECT_EQ(index.index->at("assigned").projectID, "legacy-c") << "the assignment as stored";
  EXPECT_EQ(
      index.index->at("in-a"),
      (CatalogThreadSnapshotEntry{
          .title = "In A", .updatedAtMs = 100000, .cwd = b.string() + "/", .projectID = "id-a"}));
  EXPECT_EQ(index.index->at("loose").projectID, "");

  // One project's threads: B's folder decides for the thread filed under A,
  // which B's index does not know.
  fake->answers.push_back(answerWith(page));
  const auto threads = blockOn(loop, broker->loadProjectThreads(projects[1].second, 5));
  EXPECT_EQ(threads, (std::vector<StudioCatalogThread>{
                         {"by-folder", "By folder"}, {"mine", "Mine"}, {"in-a", "In A"}}));
  fake->answers.push_back(answerWith(page));
  EXPECT_EQ(blockOn(loop, broker->loadProjectThreads(projects[2].second, 0)),
            (std::vector<StudioCatalogThread>{{"assigned", "Assigned"}}))
      << "a limit below 1 counts as 1";
  EXPECT_EQ(callsWithLimit("thread/list", 200), 4u);
}

TEST_F(BrokerCatalogTest, CatalogFromTheStateFilesWhenTheServerCannotList) {
  const fs::path a = makeFolder("a");
  if (!stateDatabase(threadRow("01a28028-ad12-7c20-9e22-75395ca0cc01", "Older", a.string(),
                               1797446500000, false) +
                     threadRow("01a28028-ad12-7c20-9e22-75395ca0cc02", "Newer", a.string(),
                               1797446600000, false) +
                     threadRow("01a28028-ad12-7c20-9e22-75395ca0cc03", "Gone", a.string(),
                               1797446700000, true))) {
    GTEST_SKIP() << "the sqlite3 program is needed to build the state database";
  }
  const StudioCatalogProject project("Project A", a);
  fake->answers.push_back(failWith(-32601, "Method not found"));
  const auto result = blockOn(loop, broker->loadCatalog({{"A", project}}, true));
  ASSERT_TRUE(std::holds_alternative<Broker::CatalogLoad>(result));
  const auto& load = std::get<Broker::CatalogLoad>(result);
  ASSERT_EQ(load.nodes.size(), 1u);
  ASSERT_EQ(load.nodes[0].sessions.size(), 2u);
  EXPECT_EQ(load.nodes[0].sessions[0].title, "Newer");
  ASSERT_TRUE(load.index);
  EXPECT_EQ(load.index->size(), 2u);

  // The method stays turned down: no request, straight to the state files.
  EXPECT_EQ(blockOn(loop, broker->loadProjectThreads(project, 1)),
            (std::vector<StudioCatalogThread>{{"01a28028-ad12-7c20-9e22-75395ca0cc02", "Newer"}}));
  const auto archived = blockOn(loop, broker->loadArchivedThreads(-3));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].title, "Gone");
  EXPECT_EQ(fake->calls.size(), 1u);

  // A project whose threads cannot be read fails the catalog.
  fs::remove(home() / "state_5.sqlite");
  const auto failed = blockOn(loop, broker->loadCatalog({{"A", project}}, false));
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(failed));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(failed)), CatalogQueryError);
  EXPECT_TRUE(blockOn(loop, broker->loadProjectThreads(project, 5)).empty())
      << "a read error gives no threads";
}

// --- Archived threads ----------------------------------------------------------

TEST_F(BrokerCatalogTest, ArchivedThreadsAndUnarchive) {
  // A limit of 0 or below asks for pages of one and keeps one.
  for (const std::int64_t limit : {0, -4}) {
    fake->calls.clear();
    fake->answers.push_back(
        answerWith(listPage({listedThread("a", "A"), listedThread("b", "B")}, "c1")));
    EXPECT_EQ(blockOn(loop, broker->loadArchivedThreads(limit)).size(), 1u);
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0].params.value("limit", 0), 1);
    EXPECT_EQ(fake->calls[0].params.value("archived", false), true);
  }

  Json out = listPage({listedThread("a", "Old", 100), listedThread("c", "Tie C", 300),
                       listedThread("d", "Tie D", 300)});
  out["data"][0]["cwd"] = "/w";
  fake->answers.push_back(answerWith(out));
  const auto summaries = blockOn(loop, broker->loadArchivedThreads(50));
  EXPECT_EQ(summaries, (std::vector<ArchivedThreadSummary>{
                           {.threadID = "d",
                            .title = "Tie D",
                            .preview = "Tie D",
                            .cwd = "",
                            .projectName = std::nullopt,
                            .updatedAtMs = 300000},
                           {.threadID = "c",
                            .title = "Tie C",
                            .preview = "Tie C",
                            .cwd = "",
                            .projectName = std::nullopt,
                            .updatedAtMs = 300000},
                           {.threadID = "a",
                            .title = "Old",
                            .preview = "Old",
                            .cwd = "/w",
                            .projectName = std::nullopt,
                            .updatedAtMs = 100000},
                       }));

  // Unarchiving: nothing for an empty id; no event when the server refuses.
  fake->calls.clear();
  blockOn(loop, broker->unarchiveThread(""));
  EXPECT_TRUE(fake->calls.empty());
  fake->answers.push_back(failWith(-32600, "thread not found"));
  EXPECT_THROW(blockOn(loop, broker->unarchiveThread("x")), StudioCLIError);
  EXPECT_TRUE(events.empty());
  fake->answers.push_back(answerWith(Json::object()));
  blockOn(loop, broker->unarchiveThread("x"));
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[1].params, (Json{{"threadId", "x"}}));
  EXPECT_EQ(events, (std::vector<Broker::Event>{Broker::CatalogChanged{}}));
}

// --- Projects -------------------------------------------------------------------

TEST_F(BrokerCatalogTest, ProjectListProbeDecisions) {
  const fs::path a = makeFolder("a");
  globalState({{"local-projects", {{"s-a", {{"name", "State A"}, {"rootPaths", {a.string()}}}}}}});
  const std::vector<StudioCatalogProject> stateList = {StudioCatalogProject("State A", a, "s-a")};

  // An old server is not asked.
  fake->userAgent = "codex_cli_rs/0.169.9 (Debian 12; x86_64)";
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), false);

  struct ProbeCase {
    const char* what;
    std::function<Json(const ScriptedCall&)> answer;
    std::optional<bool> decided;
  };
  const std::vector<ProbeCase> cases = {
      {"a list, even empty", answerWith(listPage({})), true},
      {"no list", answerWith(Json{{"projects", Json::array()}}), false},
      {"method not found", failWith(-32601, "Method not found"), false},
      {"not found in any letter case", failWith(-32000, "Project API NOT FOUND here"), false},
      {"experimental", failWith(-32600, "project/list requires experimentalApi capability"), false},
      {"unsupported", failWith(-32000, "Unsupported"), false},
      {"the unknown-variant answer",
       failWith(-32600, "Invalid request: unknown variant `project/list`"), false},
      {"another failure", failWith(-32603, "database is locked"), std::nullopt},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    reconnect();
    fake->userAgent = "halvix_host (no version)";
    fake->calls.clear();
    fake->answers.push_back(c.answer);
    if (c.decided == true) fake->answers.push_back(answerWith(listPage({})));
    EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
    EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), c.decided);
    ASSERT_FALSE(fake->calls.empty());
    EXPECT_EQ(fake->calls[0].params.dump(), R"({"limit":1})");
    // The next listing probes again only while undecided.
    fake->calls.clear();
    if (!c.decided.has_value()) fake->answers.push_back(failWith(-32603, "still locked"));
    if (c.decided == true) fake->answers.push_back(answerWith(listPage({})));
    blockOn(loop, broker->listProjects());
    EXPECT_EQ(callsWithLimit("project/list", 1), c.decided.has_value() ? 0u : 1u);
    EXPECT_EQ(fake->calls.size(), c.decided == false ? 0u : 1u);
    fake->answers.clear();
  }
}

TEST_F(BrokerCatalogTest, ProjectListPagingAndMerge) {
  const fs::path a = makeFolder("a");
  const fs::path b = makeFolder("b");
  const fs::path c = makeFolder("c");
  globalState({{"local-projects",
                {{"s-a", {{"name", "State A"}, {"rootPaths", {a.string()}}}},
                 {"s-c", {{"name", "State C"}, {"rootPaths", {c.string()}}}}}},
               {"project-order", {"s-c", "s-a"}}});
  const std::vector<StudioCatalogProject> stateList = {StudioCatalogProject("State C", c, "s-c"),
                                                       StudioCatalogProject("State A", a, "s-a")};
  const auto project = [](const std::string& id, const std::string& name,
                          const std::vector<std::string>& roots) {
    Json rootList = Json::array();
    for (const auto& root : roots) rootList.push_back({{"path", root}});
    return Json{{"id", id}, {"name", name}, {"roots", rootList}};
  };
  fake->userAgent = "codex_cli_rs/0.170.0";

  // Roots that are relative or missing are left out; a shared folder is
  // listed once, at the server's place, with both ids.
  fake->answers.push_back(answerWith(listPage({})));
  fake->answers.push_back(answerWith(listPage(
      {project("p-b", "Server B", {b.string(), "relative/b", (folder / "missing").string()}),
       project("p-a", "", {a.string() + "/."}), Json{{"id", "p-none"}, {"name", "No roots"}}})));
  EXPECT_EQ(
      blockOn(loop, broker->listProjects()),
      (std::vector<StudioCatalogProject>{
          StudioCatalogProject("Server B", b, "p-b"),
          StudioCatalogProject("State A", a, std::nullopt, std::set<std::string>{"p-a", "s-a"}),
          StudioCatalogProject("State C", c, "s-c"),
      }));
  EXPECT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[1].params.dump(), R"({"limit":100})");

  // Entries without roots leave the state files' list.
  fake->calls.clear();
  fake->answers.push_back(answerWith(listPage({Json{{"id", "p-none"}, {"roots", "none"}}})));
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);

  // A repeated cursor: two pages; new cursors every time: ten.
  fake->calls.clear();
  fake->answers.push_back(answerWith(listPage({project("p-b", "B", {b.string()})}, "c1")));
  fake->answers.push_back(answerWith(listPage({}, "c1")));
  blockOn(loop, broker->listProjects());
  EXPECT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[1].params.dump(), R"({"limit":100,"cursor":"c1"})");
  fake->calls.clear();
  for (int i = 0; i < 12; ++i) {
    fake->answers.push_back(
        answerWith(listPage({project("p-b", "B", {b.string()})}, "c" + std::to_string(i))));
  }
  blockOn(loop, broker->listProjects());
  EXPECT_EQ(fake->calls.size(), 10u);
  fake->answers.clear();

  // A failing third page: the state files' list, not the first two pages.
  fake->calls.clear();
  fake->answers.push_back(answerWith(listPage({project("p-b", "B", {b.string()})}, "c1")));
  fake->answers.push_back(answerWith(listPage({project("p-b", "B", {b.string()})}, "c2")));
  fake->answers.push_back(failWith(-32603, "internal"));
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), true);
  // ... and with -32601 the method is given up for the connection.
  fake->answers.push_back(failWith(-32601, "Method not found"));
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), false);
  fake->calls.clear();
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_TRUE(fake->calls.empty());
}

}  // namespace
}  // namespace hx
