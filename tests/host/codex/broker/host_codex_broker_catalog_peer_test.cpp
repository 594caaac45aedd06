// The broker's catalog against the real Codex app-server (npm, pinned) with
// the mock model: two workspaces, threads made by real turns (one renamed,
// one archived, one held running), listed through the broker over a
// recording view of the real connection; the same home read from the state
// files when "thread/list" is refused; the project list's version gate and
// probe against the real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_rpc_message.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/recording_rpc_transport.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Broker = HostCodexBroker;
using TransportPtr = std::shared_ptr<CodexRPCTransport>;
using Message = test::AppServerSession::Message;

std::vector<std::string> sessionIDs(const CatalogProjectNode& node) {
  std::vector<std::string> ids;
  for (const auto& session : node.sessions) ids.push_back(session.threadID);
  return ids;
}

std::vector<std::string> sessionTitles(const CatalogProjectNode& node) {
  std::vector<std::string> titles;
  for (const auto& session : node.sessions) titles.push_back(session.title);
  return titles;
}

const Broker::CatalogLoad& loaded(const Broker::CatalogResult& result) {
  if (const auto* failure = std::get_if<std::exception_ptr>(&result))
    std::rethrow_exception(*failure);
  return std::get<Broker::CatalogLoad>(result);
}

class BrokerCatalogPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    // CODEX_HOME: the broker's state-file reads look at this home.
    home->exportEnvironment();
    second = home->base() / "second";
    fs::create_directory(second);
    ASSERT_EQ(std::system(("git init -q " + shellQuoted(second.string())).c_str()), 0);
    CodexFeatureProbe::forgetRemembered();
  }
  void TearDown() override {
    if (broker) broker->stop();
    broker.reset();
    if (server) server->close();
  }

  // The real app-server, with the host's handshake or (`experimentalApi`
  // false) one that does not opt into the experimental methods.
  void startServer(bool experimentalApi = true) {
    server = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                      test::terminalHelper().string(),
                                                      home->workspace().string()));
    session = std::make_unique<test::AppServerSession>(loop, server);
    if (experimentalApi) {
      blockOn(loop, server->initialize());
    } else {
      Json params = codexInitializeParams().value;
      params["capabilities"] = Json::object();
      session->call("initialize", params);
    }
    Broker::Options options;
    options.transportFactory = [this]() -> Task<TransportPtr> {
      recorder = std::make_shared<test::RecordingRPCTransport>(server);
      recorder->refusals = refusals;
      recorder->hideUserAgent = hideUserAgent;
      co_return recorder;
    };
    broker = Broker::create(loop, std::move(options));
    broker->onEvent = [this](Broker::Event event) { events.push_back(std::move(event)); };
  }

  std::string threadWithTurn(const fs::path& cwd, const std::string& text) {
    const std::string thread = session->startThread(cwd.string());
    session->runTurn(thread, text);
    return thread;
  }

  std::vector<Broker::CatalogProjectInput> projects() const {
    return {{"ws", StudioCatalogProject("workspace", home->workspace())},
            {"two", StudioCatalogProject("second", second)}};
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  fs::path second;
  ManualEventLoop loop;
  std::shared_ptr<CodexRPCConnection> server;
  std::unique_ptr<test::AppServerSession> session;
  std::map<std::string, test::RecordingRPCTransport::Refusal> refusals;
  bool hideUserAgent = false;
  std::shared_ptr<test::RecordingRPCTransport> recorder;
  std::shared_ptr<Broker> broker;
  std::vector<Broker::Event> events;
};

TEST_F(BrokerCatalogPeerTest, ThreadsOfRealTurnsAndTheStateFilesAgree) {
  startServer();
  const std::string renamed = threadWithTurn(home->workspace(), "Hello one");
  session->call("thread/name/set", Json{{"threadId", renamed}, {"name", "Renamed one"}});
  const std::string elsewhere = threadWithTurn(second, "Hello two");
  const std::string archived = threadWithTurn(home->workspace(), "Archive me");
  session->call("thread/archive", Json{{"threadId", archived}});
  // A turn the model keeps open.
  model.enqueue(
      Json::array({Json{{"items", Json::array({Json{{"text", "Working."}}})}, {"hold", true}}}));
  const std::string held = session->startThread(home->workspace().string());
  ASSERT_TRUE(session->startTurn(held, "Hold me"));
  // The server files a new thread in its state database a moment after the
  // turn started; asked directly, not through the broker.
  ASSERT_TRUE(session->waitUntilListed(held));

  // The listing, as the server answers it.
  const auto records = blockOn(loop, broker->listThreads(false));
  ASSERT_EQ(recorder->paramsOf("thread/list").size(), 1u);
  EXPECT_EQ(recorder->paramsOf("thread/list")[0].dump(),
            R"({"archived":false,"useStateDbOnly":true,"sortKey":"updated_at","limit":200})");
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{held, elsewhere, renamed}));
  auto ordered = records;
  CodexCatalog::sortInThreadOrder(ordered);
  EXPECT_EQ(ordered, records) << "the server's order is the thread order";
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].title, "Renamed one");
  EXPECT_EQ(records[2].preview, "Hello one");
  EXPECT_EQ(records[0].title, "Hold me");
  EXPECT_EQ(records[0].cwd, home->workspace().string());
  EXPECT_EQ(records[1].cwd, second.string());
  EXPECT_TRUE(records[0].isRunning);
  EXPECT_FALSE(records[1].isRunning);
  EXPECT_FALSE(records[2].isRunning);
  EXPECT_GT(records[2].updatedAtMs, 0);

  // The catalog files each thread under its workspace's project.
  const auto catalog = blockOn(loop, broker->loadCatalog(projects(), false));
  const auto& nodes = loaded(catalog).nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "workspace");
  EXPECT_EQ(sessionIDs(nodes[0]), (std::vector<std::string>{held, renamed}));
  EXPECT_EQ(sessionIDs(nodes[1]), (std::vector<std::string>{elsewhere}));
  EXPECT_EQ(loaded(catalog).runningThreadIDs, (std::set<std::string>{held}));
  EXPECT_FALSE(loaded(catalog).index);

  // Without projects: still the running set and the full index.
  const auto bare = blockOn(loop, broker->loadCatalog({}, true));
  EXPECT_TRUE(loaded(bare).nodes.empty());
  EXPECT_EQ(loaded(bare).runningThreadIDs, (std::set<std::string>{held}));
  ASSERT_TRUE(loaded(bare).index);
  EXPECT_EQ(loaded(bare).index->size(), 3u);
  EXPECT_EQ(loaded(bare).index->at(renamed).title, "Renamed one");
  EXPECT_EQ(loaded(bare).index->at(elsewhere).cwd, second.string());

  EXPECT_EQ(blockOn(loop, broker->loadProjectThreads(projects()[0].second)),
            (std::vector<StudioCatalogThread>{{held, "Hold me"}, {renamed, "Renamed one"}}));

  const auto archivedList = blockOn(loop, broker->loadArchivedThreads());
  ASSERT_EQ(archivedList.size(), 1u);
  EXPECT_EQ(archivedList[0].threadID, archived);
  EXPECT_EQ(archivedList[0].title, "Archive me");
  EXPECT_EQ(archivedList[0].cwd, home->workspace().string());
  EXPECT_FALSE(archivedList[0].projectName);
  EXPECT_EQ(recorder->paramsOf("thread/list").back().value("archived", false), true);

  // The same home from the state files, with "thread/list" refused.
  // (Compared before any thread is touched again: the server's times are
  // whole seconds, the state files' milliseconds.)
  broker->stop();
  refusals["thread/list"] = {-32601, "Method not found"};
  const auto fromFiles = blockOn(loop, broker->loadCatalog(projects(), true));
  EXPECT_EQ(brokerCatalog(*broker).supportsThreadListRPC(), false);
  const auto& files = loaded(fromFiles);
  ASSERT_EQ(files.nodes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(files.nodes[i].name);
    EXPECT_EQ(sessionIDs(files.nodes[i]), sessionIDs(nodes[i]));
    EXPECT_EQ(sessionTitles(files.nodes[i]), sessionTitles(nodes[i]));
  }
  ASSERT_TRUE(files.index);
  std::vector<std::string> fileIndex;
  std::vector<std::string> liveIndex;
  for (const auto& [id, entry] : *files.index)
    fileIndex.push_back(id + " " + entry.title + " " + entry.cwd);
  for (const auto& [id, entry] : *loaded(bare).index)
    liveIndex.push_back(id + " " + entry.title + " " + entry.cwd);
  EXPECT_EQ(fileIndex, liveIndex);
  EXPECT_EQ(files.runningThreadIDs, (std::set<std::string>{held}))
      << "its turn is in progress and the server holds its writer lock";
  EXPECT_EQ(blockOn(loop, broker->loadProjectThreads(projects()[1].second)),
            (std::vector<StudioCatalogThread>{{elsewhere, "Hello two"}}));
  const auto archivedFromFiles = blockOn(loop, broker->loadArchivedThreads());
  ASSERT_EQ(archivedFromFiles.size(), 1u);
  EXPECT_EQ(archivedFromFiles[0].threadID, archived);
  EXPECT_EQ(recorder->paramsOf("thread/list").size(), 1u) << "refused once, then not asked again";

  // Back on the server: unarchiving shows the thread in the live list.
  broker->stop();
  refusals.clear();
  blockOn(loop, broker->unarchiveThread(archived));
  EXPECT_EQ(events, (std::vector<Broker::Event>{Broker::CatalogChanged{}}));
  const auto live = blockOn(loop, broker->loadCatalog(projects(), true));
  EXPECT_EQ(sessionIDs(loaded(live).nodes[0]).size(), 3u);
  EXPECT_TRUE(loaded(live).index->contains(archived)) << "back in the live list";
  EXPECT_TRUE(blockOn(loop, broker->loadArchivedThreads()).empty());
  model.release();
}

TEST_F(BrokerCatalogPeerTest, ProjectListIsNotAskedOfAnOldServer) {
  startServer();
  std::ofstream(home->home() / ".codex-global-state.json") << Json{
      {"local-projects",
       {{"p-ws", {{"name", "Workspace"}, {"rootPaths", {home->workspace().string()}}}},
        {"p-two", {{"name", "Second"}, {"rootPaths", {second.string()}}}}}},
      {"project-order", {"p-two", "p-ws"}}}.dump();
  EXPECT_EQ(blockOn(loop, broker->listProjects()),
            (std::vector<StudioCatalogProject>{
                StudioCatalogProject("Second", second, "p-two"),
                StudioCatalogProject("Workspace", home->workspace(), "p-ws")}));
  ASSERT_TRUE(recorder);
  EXPECT_NE(recorder->serverUserAgent().value_or("").find("/0.169.0"), std::string::npos);
  EXPECT_TRUE(recorder->paramsOf("project/list").empty());
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), false);
}

TEST_F(BrokerCatalogPeerTest, ProbeWithoutAUserAgentAsksTheRealServer) {
  // A connection that did not opt into the experimental methods is told
  // so (-32600), which marks the method unsupported.
  hideUserAgent = true;
  startServer(/*experimentalApi=*/false);
  std::ofstream(home->home() / ".codex-global-state.json")
      << Json{{"electron-saved-workspace-roots", {home->workspace().string()}}}.dump();
  const std::vector<StudioCatalogProject> stateList = {
      StudioCatalogProject("workspace", home->workspace())};
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_EQ(recorder->paramsOf("project/list"), (std::vector<Json>{Json{{"limit", 1}}}));
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), false);
  recorder->calls.clear();
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_TRUE(recorder->calls.empty()) << "the next listing sends nothing";

  // With the host's own handshake the server has the method (its list is
  // empty): pages are asked for, and the state files' list comes back.
  broker->stop();
  server->close();
  startServer();
  EXPECT_EQ(blockOn(loop, broker->listProjects()), stateList);
  EXPECT_EQ(recorder->paramsOf("project/list"),
            (std::vector<Json>{Json{{"limit", 1}}, Json{{"limit", 100}}}));
  EXPECT_EQ(brokerCatalog(*broker).supportsProjectListRPC(), true);
}

}  // namespace
}  // namespace hx
