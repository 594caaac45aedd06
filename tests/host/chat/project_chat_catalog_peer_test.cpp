// A device's catalog sync through the real broker against the real Codex
// app-server (npm, pinned) with the mock model: threads made by real turns
// in two workspaces, one of them held running by the model until released.

#include <cstdlib>
#include <fstream>

#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/recording_rpc_transport.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using AppMessage = AppServerSession::Message;

class CatalogPeerTest : public ChatHostTest {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    workspace.reset();
    ChatHostTest::SetUp();
    home = std::make_unique<CodexHome>(model.port());
    // The broker's state-file reads look at this home.
    home->exportEnvironment();
    second = home->base() / "second";
    fs::create_directory(second);
    ASSERT_EQ(std::system(("git init -q " + shellQuoted(second.string())).c_str()), 0);
    std::ofstream(home->home() / ".codex-global-state.json") << Json{
        {"local-projects",
         {{"p-ws", {{"name", "Workspace"}, {"rootPaths", {home->workspace().string()}}}},
          {"p-two", {{"name", "Second"}, {"rootPaths", {second.string()}}}}}},
        {"project-order", {"p-ws", "p-two"}}}.dump();
    CodexFeatureProbe::forgetRemembered();

    server = blockOn(
        loop, CodexRPCConnection::launch(loop, codexCli().string(), terminalHelper().string(),
                                         home->workspace().string()));
    session = std::make_unique<AppServerSession>(loop, server);
    blockOn(loop, server->initialize());
    HostCodexBroker::Options options;
    options.transportFactory = [this]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      co_return std::make_shared<RecordingRPCTransport>(server);
    };
    realBroker = HostCodexBroker::create(loop, std::move(options));
    host.reset();
    host = ProjectChatHost::create(loop,
                                   {.factory = factory,
                                    .shellHelper = "/bin/true",
                                    .broker = std::make_shared<HostCodexBrokerAdapter>(realBroker),
                                    .codexHome = home->home()});
  }
  void TearDown() override {
    if (realBroker) realBroker->stop();
    ChatHostTest::TearDown();
    realBroker.reset();
    if (server) server->close();
  }

  std::string threadWithTurn(const fs::path& cwd, const std::string& text) {
    const std::string thread = session->startThread(cwd.string());
    session->runTurn(thread, text);
    return thread;
  }
  // Sends "syncCatalog" for every project and waits for the one answer.
  ChatPacket sync(Device& d) {
    ChatPacket request{.kind = "syncCatalog"};
    request.includeAll = true;
    packetFrom(d, request);
    std::vector<ChatPacket> answers;
    loop.runUntil(
        [&] {
          for (ChatPacket& p : packetsTo(d)) answers.push_back(std::move(p));
          return !answers.empty();
        },
        Seconds(120));
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return ChatPacket{.kind = "none"};
    EXPECT_EQ(answers[0].request, request.request);
    return answers[0];
  }

  // Waits for the first packet of the kind the device gets; none after two
  // minutes.
  std::optional<ChatPacket> awaitPacket(Device& d, const std::string& kind) {
    std::optional<ChatPacket> found;
    loop.runUntil(
        [&] {
          for (ChatPacket& p : packetsTo(d)) {
            if (!found && p.kind == kind) found = std::move(p);
          }
          return found.has_value();
        },
        Seconds(120));
    return found;
  }
  // The app-server's own list of live or archived threads: id -> title.
  std::map<std::string, std::string> serverThreads(bool archived) {
    std::map<std::string, std::string> titles;
    for (const auto& record : blockOn(loop, realBroker->listThreads(archived)))
      titles[record.id] = record.title;
    return titles;
  }
  ChatPacket threadRequest(const std::string& kind, const std::string& thread) const {
    ChatPacket p{.kind = kind};
    p.thread = thread;
    p.project = ProjectChatHost::projectID(home->workspace());
    return p;
  }

  static const CatalogSessionSummary* sessionOf(const ChatPacket& reply, const std::string& project,
                                                const std::string& thread) {
    if (!reply.catalogNodes) return nullptr;
    for (const auto& node : *reply.catalogNodes) {
      if (node.name != project) continue;
      for (const auto& s : node.sessions) {
        if (s.threadID == thread) return &s;
      }
    }
    return nullptr;
  }

  MockModel model;
  std::unique_ptr<CodexHome> home;
  fs::path second;
  std::shared_ptr<CodexRPCConnection> server;
  std::unique_ptr<AppServerSession> session;
  std::shared_ptr<HostCodexBroker> realBroker;
};

TEST_F(CatalogPeerTest, ThreadsOfRealTurnsReachTheDeviceWithTheirRunningState) {
  const std::string one = threadWithTurn(home->workspace(), "Hello one");
  const std::string two = threadWithTurn(second, "Hello two");
  model.enqueue(
      Json::array({Json{{"items", Json::array({Json{{"text", "Working."}}})}, {"hold", true}}}));
  const std::string held = session->startThread(home->workspace().string());
  ASSERT_TRUE(session->startTurn(held, "Hold me"));
  ASSERT_TRUE(session->waitUntilListed(held));

  Device& d = online("Phone");
  const ChatPacket reply = sync(d);
  ASSERT_EQ(reply.kind, "syncCatalog");
  ASSERT_TRUE(reply.choices);
  ASSERT_EQ(reply.choices->size(), 2u);
  EXPECT_EQ((*reply.choices)[0],
            (ChatChoice{.id = ProjectChatHost::projectID(home->workspace()), .name = "Workspace"}));
  EXPECT_EQ((*reply.choices)[1],
            (ChatChoice{.id = ProjectChatHost::projectID(second), .name = "Second"}));
  ASSERT_EQ(reply.catalogNodes->size(), 2u);
  EXPECT_EQ((*reply.catalogNodes)[1].projectID, ProjectChatHost::projectID(second));

  const auto* first = sessionOf(reply, "Workspace", one);
  const auto* other = sessionOf(reply, "Second", two);
  const auto* running = sessionOf(reply, "Workspace", held);
  ASSERT_TRUE(first && other && running);
  EXPECT_EQ(first->title, "Hello one");
  EXPECT_EQ(first->preview, "Hello one");
  EXPECT_EQ(other->title, "Hello two");
  EXPECT_GT(other->updatedAtMs, 0);
  EXPECT_FALSE(first->isRunning);
  EXPECT_TRUE(running->isRunning);
  EXPECT_EQ(reply.includeAll, true);
  EXPECT_EQ(reply.completeSessionCatalog, true);
  EXPECT_TRUE(host->knownRunningThreads().contains(held));

  // Released: the turn ends and the next sync shows the thread idle.
  const std::size_t before = session->messages().size();
  model.release();
  ASSERT_TRUE(session->waitFor(
      [&](const AppMessage& m) {
        return m.method == "turn/completed" && m.params.value("threadId", "") == held;
      },
      before));
  const ChatPacket after = sync(d);
  const auto* idle = sessionOf(after, "Workspace", held);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->isRunning);
  EXPECT_FALSE(host->knownRunningThreads().contains(held));
}

TEST_F(CatalogPeerTest, ADeviceRenamesArchivesUnarchivesAndDeletesARealThread) {
  const std::string thread = threadWithTurn(home->workspace(), "Hello one");
  ASSERT_TRUE(session->waitUntilListed(thread));
  Device& d = online("Phone");

  ChatPacket rename = threadRequest("renameThread", thread);
  rename.text = "  Renamed from the phone\n";
  packetFrom(d, rename);
  const auto renamed = awaitPacket(d, "threadRenamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->text, "Renamed from the phone");
  EXPECT_EQ(serverThreads(false)[thread], "Renamed from the phone");

  packetFrom(d, threadRequest("archiveThread", thread));
  const auto archived = awaitPacket(d, "threadDeleted");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->thread, thread);
  EXPECT_FALSE(serverThreads(false).contains(thread));
  EXPECT_TRUE(serverThreads(true).contains(thread));

  packetFrom(d, ChatPacket{.kind = "archivedThreadsList"});
  const auto list = awaitPacket(d, "archivedThreadsResult");
  ASSERT_TRUE(list && list->archivedThreads);
  ASSERT_EQ(list->archivedThreads->size(), 1u);
  EXPECT_EQ((*list->archivedThreads)[0].threadID, thread);
  EXPECT_EQ((*list->archivedThreads)[0].title, "Renamed from the phone");
  EXPECT_EQ((*list->archivedThreads)[0].projectName, "Workspace");

  packetFrom(d, threadRequest("unarchiveThread", thread));
  const auto unarchived = awaitPacket(d, "threadUnarchived");
  ASSERT_TRUE(unarchived);
  EXPECT_TRUE(serverThreads(false).contains(thread));
  EXPECT_FALSE(serverThreads(true).contains(thread));

  packetFrom(d, threadRequest("deleteThread", thread));
  const auto deleted = awaitPacket(d, "threadDeleted");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(serverThreads(false).contains(thread));
}

}  // namespace
}  // namespace hx::test
