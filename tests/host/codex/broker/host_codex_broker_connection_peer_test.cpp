// The broker's default connection against real processes: the real Codex
// app-server with the mock model, the real shim starting the shared server,
// the scripted fake app-server and the scripted WebSocket server.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "host/codex/shared/codex_websocket_frame_codec.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/scripted_websocket_server.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Broker = HostCodexBroker;
using TransportPtr = std::shared_ptr<CodexRPCTransport>;

class FixedDesktopApps : public CodexDesktopApps {
 public:
  explicit FixedDesktopApps(bool running) : running_(running) {}
  std::optional<RunningDesktopApp> findRunning() override {
    if (!running_) return std::nullopt;
    return RunningDesktopApp{1, "Codex", "/opt/Codex.app", "/opt/Codex.app/codex"};
  }
  void requestQuit(const RunningDesktopApp&) override {}
  bool isTerminated(const RunningDesktopApp&) override { return false; }
  void open(const RunningDesktopApp&, const std::map<std::string, std::string>&) override {}

 private:
  bool running_;
};

void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, static_cast<fs::perms>(0755));
}

// Direct children of this process whose command line holds `word`.
int childrenRunning(const std::string& word) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto status = readWholeFile(entry.path() / "status");
    const auto commandLine = readWholeFile(entry.path() / "cmdline");
    if (!status || !commandLine) continue;
    if (status->find("\nPPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) continue;
    if (commandLine->find(word) != std::string::npos) ++count;
  }
  return count;
}

class HostCodexBrokerConnectionPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", (folder / "home").c_str(), 1);
    fs::create_directories(folder / "home");
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("HALVIX_REAL_CODEX_CLI", test::codexCli().c_str(), 1);
    ::unsetenv("HALVIX_SHARED_CODEX_SOCK");
    useCli(test::codexCli());
    CodexFeatureProbe::forgetRemembered();
  }
  void TearDown() override {
    if (broker) broker->stop();
    broker.reset();
    ::setenv("PATH", savedPath.c_str(), 1);
    if (!home) return;
    if (const auto record = CodexSharedServerPaths::readMetadata(codexProcessEnvironment());
        record && record->pid > 1) {
      ::kill(-record->pid, SIGKILL);
    }
  }

  // The broker finds `cli` as "codex" on PATH.
  void useCli(const fs::path& cli) {
    const fs::path bin = folder / ("bin" + std::to_string(clis++));
    fs::create_directories(bin);
    fs::create_symlink(cli, bin / "codex");
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  }

  // What the host installs in front of the Codex CLI: the real shim, or a
  // script standing in for one.
  void installRealShim() {
    CodexSharedServerManager::installShim(test::binaryDir() / "libexec" / "halvix" / "HalvixCodexShim");
  }
  void installShimScript(const std::string& text) {
    writeExecutable(CodexSharedServerPaths::installedShimURL(), "#!/bin/sh\n" + text + "\n");
  }

  void makeBroker(bool desktopRunning = false) {
    Broker::Options options;
    options.shellHelper = test::terminalHelper();
    options.desktopApps = std::make_shared<FixedDesktopApps>(desktopRunning);
    broker = Broker::create(loop, std::move(options));
    broker->onEvent = [this](Broker::Event event) { events.push_back(std::move(event)); };
  }

  // Starts ensureConnection; `result`/`failure` are set when it ends.
  void startConnecting() {
    spawn(loop, "connect", [this]() -> Task<void> {
      try {
        result = co_await broker->ensureConnection();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
  }
  TransportPtr connect() {
    startConnecting();
    EXPECT_TRUE(loop.runUntil([&] { return result || failure; }, Seconds(120)));
    EXPECT_FALSE(failure) << *failure;
    return result;
  }

  test::TempFolder folder;
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  std::string savedPath;
  int clis = 0;
  ManualEventLoop loop;
  std::shared_ptr<Broker> broker;
  std::vector<Broker::Event> events;
  TransportPtr result;
  std::optional<std::string> failure;
};

TEST_F(HostCodexBrokerConnectionPeerTest, ThreeCallersAtOnceGetOnePrivateServer) {
  installShimScript("exit 1");  // no shared server to be had
  makeBroker();
  std::vector<TransportPtr> got(3);
  for (auto& slot : got) {
    spawn(loop, "connect", [&]() -> Task<void> { slot = co_await broker->ensureConnection(); });
  }
  ASSERT_TRUE(loop.runUntil([&] { return got[0] && got[1] && got[2]; }, Seconds(120)));
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_FALSE(got[0]->isShared());
  EXPECT_TRUE(got[0]->isAlive());
  EXPECT_TRUE(got[0]->serverUserAgent().has_value()) << "initialized";
  EXPECT_EQ(childrenRunning("app-server"), 1);
}

TEST_F(HostCodexBrokerConnectionPeerTest, SharedServerStartedThroughTheRealShimIsChosen) {
  installRealShim();
  makeBroker();
  const TransportPtr transport = connect();
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->isShared());
  EXPECT_TRUE(transport->serverUserAgent().has_value());
  EXPECT_EQ(childrenRunning("app-server"), 0) << "the shared server is no child of the host";
  // It carries calls.
  const RPCObject loaded = blockOn(loop, transport->call("thread/loaded/list", RPCObject{}));
  EXPECT_TRUE(loaded.value.contains("data")) << loaded.value.dump();
}

class ControlSocketServer {
 public:
  ControlSocketServer(EventLoop& loop, const test::CodexHome& home) {
    path = CodexSharedServerPaths::desktopControlSocketURL(codexProcessEnvironment());
    fs::create_directories(path.parent_path());
    ChildProcessOptions options;
    options.program = test::codexCli();
    options.arguments = {"app-server", "--listen", "unix://" + path.string()};
    options.environment = currentEnvironment();
    options.workingDirectory = home.workspace().string();
    options.grouping = ChildProcessOptions::Grouping::processGroup;
    child = ChildProcess::start(loop, std::move(options));
  }
  ~ControlSocketServer() { child.stop(Seconds(0)); }
  fs::path path;
  ChildProcess child;
};

TEST_F(HostCodexBrokerConnectionPeerTest, ControlSocketOnlyWhileTheDesktopAppDoesNotRun) {
  installShimScript("exit 1");
  ControlSocketServer control(loop, *home);
  ASSERT_TRUE(loop.runUntil([&] { return CodexUnixWebSocketClient::probe(control.path.string(), 0.4); },
                            Seconds(60)));

  makeBroker(/*desktopRunning=*/false);
  const TransportPtr transport = connect();
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->isShared()) << "the control socket's server";
  EXPECT_EQ(childrenRunning("stdio://"), 0);
  broker->stop();
  broker.reset();
  result.reset();

  // With the desktop app running its control socket is left alone: private.
  makeBroker(/*desktopRunning=*/true);
  const TransportPtr second = connect();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->isShared());
}

TEST_F(HostCodexBrokerConnectionPeerTest, HangingShimLeavesAPrivateServerAfterTheLimit) {
  const fs::path started = folder / "shim-started";
  installShimScript("touch " + started.string() + "\nexec sleep 100");
  makeBroker();
  startConnecting();
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(started); }, Seconds(60)));
  EXPECT_FALSE(result);
  loop.advance(CodexSharedServerManager::kEnsureDaemonLimit);
  ASSERT_TRUE(loop.runUntil([&] { return result || failure; }, Seconds(120)));
  ASSERT_TRUE(result) << *failure;
  EXPECT_FALSE(result->isShared());
}

TEST_F(HostCodexBrokerConnectionPeerTest, KilledPrivateServerEndsTheTurnAndMonitoringReconnects) {
  installShimScript("exit 1");
  makeBroker();
  const TransportPtr first = connect();
  ASSERT_NE(first, nullptr);
  auto* privateServer = dynamic_cast<CodexRPCConnection*>(first.get());
  ASSERT_NE(privateServer, nullptr);

  // A turn the model holds.
  const RPCObject thread = blockOn(
      loop, first->call("thread/start", RPCObject(Json{{"cwd", home->workspace().string()}})));
  const std::string threadID = thread.value.at("thread").at("id").get<std::string>();
  model.enqueue(Json::array({{{"items", Json::array({{{"text", "Still working."}}})}, {"hold", true}}}));
  Json input = Json::array({{{"type", "text"}, {"text", "Go."}, {"text_elements", Json::array()}}});
  const RPCObject turn =
      blockOn(loop, first->call("turn/start", RPCObject(Json{{"threadId", threadID}, {"input", input}})));
  const std::string turnID = turn.value.at("turn").at("id").get<std::string>();

  // What the notification mapping would have recorded for it.
  Broker::ThreadState& state = brokerThreads(*broker).state(threadID, home->workspace().string());
  state.activeTurnID = turnID;
  state.settings.activeTurnID = turnID;
  state.currentTrace(turnID, brokerItems(*broker).nowMs()).turnStatus = ChatTraceStepStatus::running;
  brokerThreads(*broker).sideChats()["side-live"] = Broker::SideChatState{
      .parentThreadID = threadID, .sideThreadID = "side-live", .question = "q", .answer = "par", .isStreaming = true};
  brokerThreads(*broker).sideChats()["side-idle"] = Broker::SideChatState{
      .parentThreadID = threadID, .sideThreadID = "side-idle", .question = "q", .answer = "all", .isStreaming = false};
  const Uuid approval = Uuid::random();
  brokerApprovals(*broker).records().tryEmplace(approval,
                                                Broker::PendingApprovalRecord{.id = approval, .threadID = threadID});
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  // Only what the loss of the server brings counts.
  events.clear();

  ASSERT_EQ(::kill(-privateServer->pid(), SIGKILL), 0);
  ASSERT_TRUE(loop.runUntil([&] { return brokerConnection(*broker).current() == nullptr; }, Seconds(60)));

  std::vector<std::string> kinds;
  for (const Broker::Event& event : events) {
    if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
      EXPECT_EQ(e->trace.turnStatus, ChatTraceStepStatus::interrupted);
      kinds.push_back("traceUpdated");
    } else if (const auto* e = std::get_if<Broker::TurnCompleted>(&event)) {
      EXPECT_EQ(e->turnID, turnID);
      EXPECT_EQ(e->status, "interrupted");
      kinds.push_back("turnCompleted");
    } else if (const auto* e = std::get_if<Broker::Notice>(&event)) {
      EXPECT_EQ(e->text, "Codex disconnected. Reconnecting.");
      kinds.push_back("notice");
    } else if (const auto* e = std::get_if<Broker::SideReply>(&event)) {
      EXPECT_EQ(e->reply.sideThreadID, "side-live");
      EXPECT_EQ(e->reply.answer, "par");
      EXPECT_EQ(e->reply.error, "Codex disconnected");
      EXPECT_FALSE(e->reply.isStreaming);
      kinds.push_back("sideReply");
    } else if (const auto* e = std::get_if<Broker::ApprovalClosed>(&event)) {
      EXPECT_EQ(e->approvalID, approval);
      kinds.push_back("approvalClosed");
    } else {
      kinds.push_back("other");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"traceUpdated", "turnCompleted", "notice", "sideReply",
                                             "approvalClosed"}));
  EXPECT_TRUE(brokerThreads(*broker).sideChats().contains("side-idle"));
  EXPECT_TRUE(broker->runningThreadIDs().empty());

  // Monitoring on: the reconnect loop reaches a new server.
  loop.advance(Seconds(0.35));
  ASSERT_TRUE(loop.runUntil([&] { return brokerConnection(*broker).current() != nullptr; }, Seconds(120)));
  EXPECT_NE(brokerConnection(*broker).current(), first);
  EXPECT_TRUE(brokerConnection(*broker).current()->isAlive());
}

// The scripted fake app-server as the Codex CLI.
class HostCodexBrokerFakeServerTest : public HostCodexBrokerConnectionPeerTest {
 protected:
  void SetUp() override {
    HostCodexBrokerConnectionPeerTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(folder / "fake");
    fake = std::make_unique<test::FakeCodexSetup>(folder / "fake");
    useCli(test::fakeCodexCli());
    ::setenv("HALVIX_REAL_CODEX_CLI", test::fakeCodexCli().c_str(), 1);
  }
  void TearDown() override {
    HostCodexBrokerConnectionPeerTest::TearDown();
    fake.reset();
  }
  // A private server that answers the handshake, then runs `more`.
  void scriptHandshake(const Json& more = Json::array()) {
    Json actions = test::fakeActions({Json{{"await", "initialize"}},
                                      Json{{"reply", Json{{"result", Json{{"userAgent", "fake/0.1"}}}}}},
                                      Json{{"await", "initialized"}}});
    for (const Json& action : more) actions.push_back(action);
    fake->script(actions);
  }

  std::unique_ptr<test::FakeCodexSetup> fake;
};

TEST_F(HostCodexBrokerFakeServerTest, UnansweredInitializeFailsWithTheClosedCallsErrorAtThirtySeconds) {
  installShimScript("exit 1");
  fake->script(test::fakeActions({Json{{"await", "initialize"}}}));
  makeBroker();
  startConnecting();
  ASSERT_TRUE(loop.runUntil([&] { return childrenRunning("stdio://") == 1; }, Seconds(60)));
  loop.runUntilIdle();  // the handshake is sent and its limit set
  // Give the fake time to read the request; nothing answers.
  loop.advance(Broker::kInitializeLimit - Seconds(1));
  EXPECT_FALSE(loop.runUntil([&] { return result || failure; }, Seconds(2))) << failure.value_or("connected");
  loop.advance(Seconds(1));
  ASSERT_TRUE(loop.runUntil([&] { return result || failure; }, Seconds(60)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Codex disconnected");
  EXPECT_EQ(brokerConnection(*broker).current(), nullptr);
}

TEST_F(HostCodexBrokerFakeServerTest, SilentSharedSocketIsGivenUpAtThirtySecondsForThePrivateServer) {
  installShimScript("exit 1");
  const fs::path socket = folder / "s.sock";
  ::setenv("HALVIX_SHARED_CODEX_SOCK", socket.c_str(), 1);
  test::ScriptedWebSocketServer server(socket);
  scriptHandshake();
  makeBroker();
  auto probe = server.serveUpgrade();
  startConnecting();
  ASSERT_TRUE(loop.runUntil([&] {
    return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, Seconds(30)));
  auto upgrade = server.serveUpgrade();
  ASSERT_TRUE(loop.runUntil([&] {
    return upgrade.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, Seconds(30)));
  std::optional<CodexWebSocketFrame> initialize;
  ASSERT_TRUE(loop.runUntil([&] { return (initialize = server.readFrame(std::chrono::milliseconds(10))).has_value(); },
                            Seconds(30)));
  EXPECT_FALSE(result);
  loop.advance(Broker::kInitializeLimit);
  EXPECT_TRUE(server.clientClosed());
  ASSERT_TRUE(loop.runUntil([&] { return result || failure; }, Seconds(60)));
  ASSERT_TRUE(result) << *failure;
  EXPECT_FALSE(result->isShared());
  EXPECT_EQ(result->serverUserAgent(), "fake/0.1");
}

TEST_F(HostCodexBrokerFakeServerTest, SocketWhoseInitializeFailsIsClosedAndOnlyThePrivateServerIsSeen) {
  installShimScript("exit 1");
  const fs::path socket = folder / "s.sock";
  ::setenv("HALVIX_SHARED_CODEX_SOCK", socket.c_str(), 1);
  test::ScriptedWebSocketServer server(socket);
  scriptHandshake();
  makeBroker();
  auto probe = server.serveUpgrade();
  startConnecting();
  ASSERT_TRUE(loop.runUntil([&] {
    return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, Seconds(30)));
  auto upgrade = server.serveUpgrade();
  ASSERT_TRUE(loop.runUntil([&] {
    return upgrade.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, Seconds(30)));
  std::optional<CodexWebSocketFrame> initialize;
  ASSERT_TRUE(loop.runUntil([&] { return (initialize = server.readFrame(std::chrono::milliseconds(10))).has_value(); },
                            Seconds(30)));
  const Json request = Json::parse(std::string(initialize->payload.begin(), initialize->payload.end()));
  ASSERT_EQ(request.value("method", ""), "initialize");
  const std::string refusal =
      Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", Json{{"code", -32000}, {"message", "no"}}}}.dump();
  server.sendFrame(CodexWebSocketOpcode::text, bytesOf(refusal));
  ASSERT_TRUE(loop.runUntil([&] { return result || failure; }, Seconds(60)));
  EXPECT_TRUE(server.clientClosed());
  ASSERT_TRUE(result) << *failure;
  EXPECT_FALSE(result->isShared());
  EXPECT_EQ(brokerConnection(*broker).current(), result);
}

TEST_F(HostCodexBrokerFakeServerTest, CliWithoutFeaturesAsksForTheDaemonWithOnlyAppServer) {
  installRealShim();
  fake->features("");
  scriptHandshake();
  makeBroker();
  const TransportPtr transport = connect();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->isShared()) << "the fake CLI never listens on the socket";
  // The runs of the fake: the feature list, the shim's start of the shared
  // server, the private server.
  std::vector<Json> daemonRuns;
  for (const Json& run : fake->runs()) {
    const auto& argv = run["argv"];
    if (!argv.empty() && argv[0] == "app-server" &&
        std::find(argv.begin(), argv.end(), Json("stdio://")) == argv.end()) {
      daemonRuns.push_back(argv);
    }
  }
  ASSERT_EQ(daemonRuns.size(), 1u) << fake->runs().dump();
  const Json& argv = daemonRuns[0];
  EXPECT_EQ(std::count(argv.begin(), argv.end(), Json("app-server")), 1) << argv.dump();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), Json("--enable")), argv.end()) << argv.dump();
}

TEST_F(HostCodexBrokerFakeServerTest, UnhandledServerRequestGetsTheExactRefusal) {
  installShimScript("exit 1");
  scriptHandshake(Json::array({Json{{"await", "test/go"}},
                               Json{{"json", Json{{"id", 7}, {"method", "item/other"}}}},
                               Json{{"awaitId", 7}},
                               Json{{"echoLast", true}}}));
  makeBroker();
  const TransportPtr transport = connect();
  ASSERT_NE(transport, nullptr);
  std::optional<Json> echoed;
  transport->onNotification = [&](const std::string& method, const RPCObject& params) {
    if (method == "echo") echoed = params.value["message"];
  };
  spawn(loop, "go", [transport]() -> Task<void> { co_await transport->call("test/go", RPCObject{}); });
  ASSERT_TRUE(loop.runUntil([&] { return echoed.has_value(); }, Seconds(60)));
  EXPECT_EQ(echoed->dump(), R"({"id":7,"error":{"code":-32601,"message":"Unsupported server request: item/other"}})");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace hx
