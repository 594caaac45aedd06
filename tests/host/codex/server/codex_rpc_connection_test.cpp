// The stdio transport against a scripted fake app-server: the launch, the
// handshake, how odd answers are read, the end of the stream and closing.

#include "host/codex/server/codex_rpc_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

class StdioTransportTest : public testing::Test {
 protected:
  void SetUp() override { CodexFeatureProbe::forgetRemembered(); }

  std::shared_ptr<CodexRPCConnection> launch(const Json& actions) {
    fake.script(actions);
    auto connection = blockOn(loop, CodexRPCConnection::launch(loop, test::fakeCodexCli().string(),
                                                               test::terminalHelper().string(), folder.path().string()));
    connection->onNotification = [this](const std::string& method, const RPCObject& params) {
      notifications.emplace_back(method, params.value);
    };
    connection->onServerRequest = [this](const RPCValue& id, const std::string& method, const RPCObject& params) {
      requests.push_back(Json{{"id", id.value}, {"method", method}, {"params", params.value}});
    };
    connection->onClose = [this] { ++closes; };
    return connection;
  }

  // Runs the loop until `count` notifications have come.
  void waitForNotifications(std::size_t count) {
    ASSERT_TRUE(loop.runUntil([&] { return notifications.size() >= count; }, Seconds(20)));
  }

  // Starts a call as a task of its own and gives back where its outcome lands.
  struct CallOutcome {
    std::optional<RPCObject> result;
    std::optional<std::int64_t> errorCode;
    std::string errorText;
    bool done = false;
  };
  std::shared_ptr<CallOutcome> startCall(const std::shared_ptr<CodexRPCConnection>& connection, std::string method) {
    auto outcome = std::make_shared<CallOutcome>();
    spawn(loop, "call", [connection, outcome, method]() -> Task<void> {
      try {
        outcome->result = co_await connection->call(method, RPCObject{});
      } catch (const StudioCLIError& error) {
        outcome->errorCode = error.code();
        outcome->errorText = error.what();
      }
      outcome->done = true;
    });
    return outcome;
  }

  void waitDone(const std::shared_ptr<CallOutcome>& outcome) {
    ASSERT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(20)));
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
  std::vector<std::pair<std::string, Json>> notifications;
  std::vector<Json> requests;
  int closes = 0;
};

Json initializeReply() {
  return Json::array({{{"await", "initialize"}},
                      {{"reply", {{"result", {{"userAgent", "fake/1.0"}}}}}},
                      {{"await", "initialized"}},
                      {{"echoLast", true}}});
}

TEST_F(StdioTransportTest, LaunchesTheHelperWithTheProbedFeatures) {
  struct Case {
    std::string features;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"respect_system_proxy,other,default_mode_request_user_input",
       {"app-server", "--enable", "default_mode_request_user_input", "--enable", "respect_system_proxy", "--listen",
        "stdio://"}},
      {"other", {"app-server", "--listen", "stdio://"}},
  };
  for (const auto& c : cases) {
    CodexFeatureProbe::forgetRemembered();
    std::filesystem::remove(folder / "runs.jsonl");
    fake.features(c.features);
    auto connection = launch(Json::array());
    ASSERT_TRUE(loop.runUntil([&] { return fake.runs().size() == 2; }, Seconds(20))) << fake.runs().dump();
    connection->close();
    const Json runs = fake.runs();
    EXPECT_EQ(runs[0]["argv"], Json({"features", "list"}));
    EXPECT_EQ(runs[1]["argv"].get<std::vector<std::string>>(), c.argv);
    EXPECT_EQ(runs[1]["cwd"], std::filesystem::canonical(folder.path()).string());
    const std::string path = runs[1]["path"];
    const std::string cliFolder = test::fakeCodexCli().parent_path().string();
    EXPECT_EQ(path.rfind(cliFolder + ":", 0), 0u) << path;
  }
}

TEST_F(StdioTransportTest, LaunchRefusals) {
  std::ofstream(folder / "not-executable") << "x";
  const auto kindOf = [&](const std::string& cli, const std::string& helper) -> std::optional<StudioLaunchError::Kind> {
    try {
      blockOn(loop, CodexRPCConnection::launch(loop, cli, helper, folder.path().string()));
    } catch (const StudioLaunchError& error) {
      return error.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(kindOf((folder / "missing").string(), test::terminalHelper().string()),
            StudioLaunchError::Kind::missingCLI);
  EXPECT_EQ(kindOf((folder / "not-executable").string(), (folder / "missing").string()),
            StudioLaunchError::Kind::missingCLI);
  EXPECT_EQ(kindOf(test::fakeCodexCli().string(), (folder / "missing").string()), StudioLaunchError::Kind::helper);
  EXPECT_STREQ(StudioLaunchError(StudioLaunchError::Kind::helper).what(), "Reinstall Halvix Host.");
}

TEST_F(StdioTransportTest, HandshakeReadsTheUserAgentAndSendsInitialized) {
  auto connection = launch(test::fakeActions({{{"await", "initialize"}}, {{"echoLast", true}},
                                    {{"reply", {{"result", {{"userAgent", "fake/1.0"}}}}}},
                                    {{"await", "initialized"}}, {{"echoLast", true}}}));
  EXPECT_FALSE(connection->isShared());
  EXPECT_EQ(connection->serverUserAgent(), std::nullopt);
  blockOn(loop, connection->initialize());
  EXPECT_EQ(connection->serverUserAgent(), "fake/1.0");
  waitForNotifications(2);
  const Json& request = notifications[0].second["message"];
  EXPECT_EQ(request["id"], 1);
  EXPECT_FALSE(request.contains("jsonrpc"));
  EXPECT_EQ(request["params"]["clientInfo"]["name"], "halvix_host");
  EXPECT_EQ(notifications[1].second["message"], Json({{"method", "initialized"}}));
}

TEST_F(StdioTransportTest, FailedHandshakeSendsNoInitialized) {
  auto connection = launch(test::fakeActions({{{"await", "initialize"}},
                                    {{"reply", {{"error", {{"code", -32000}, {"message", "no"}}}}}},
                                    {{"await", "initialized"}},
                                    {{"echoLast", true}}}));
  EXPECT_THROW(blockOn(loop, connection->initialize()), StudioCLIError);
  EXPECT_EQ(connection->serverUserAgent(), std::nullopt);
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_TRUE(notifications.empty());
}

TEST_F(StdioTransportTest, OddAnswersAreReadAsTheServerMeantThem) {
  auto connection = launch(test::fakeActions({
      initializeReply(),
      {{"await", "a"}},
      // A float id answers call 2; a string id answers nothing.
      {{"raw", "{\"id\":\"3\",\"result\":{\"wrong\":true}}\n{\"id\":2.0,\"result\":{\"a\":1}}\n"}},
      {{"await", "b"}},
      {{"raw", "{\"id\":3,\"error\":{}}\n"}},
      {{"await", "c"}},
      {{"raw", "{\"id\":4,\"error\":{\"message\":\"only text\"}}\n{\"id\":4,\"result\":{}}\n"}},
      {{"await", "d"}},
      {{"raw", "{\"id\":5,\"error\":\"not an object\",\"result\":{\"kept\":true}}\n"}},
      {{"await", "e"}},
      {{"raw", "\n\n{\"id\":6}\n\n"}},
  }));
  blockOn(loop, connection->initialize());
  const auto a = blockOn(loop, connection->call("a", RPCObject{}));
  EXPECT_EQ(a.value, Json({{"a", 1}}));
  auto b = startCall(connection, "b");
  waitDone(b);
  EXPECT_EQ(b->errorCode, -1);
  EXPECT_EQ(b->errorText, "Codex request failed");
  auto c = startCall(connection, "c");
  waitDone(c);
  EXPECT_EQ(c->errorCode, -1);
  EXPECT_EQ(c->errorText, "only text");
  EXPECT_EQ(blockOn(loop, connection->call("d", RPCObject{})).value, Json({{"kept", true}}));
  EXPECT_EQ(blockOn(loop, connection->call("e", RPCObject{})).value, Json::object());
  EXPECT_EQ(closes, 0);
}

TEST_F(StdioTransportTest, ServerRequestsAndTheirAnswers) {
  auto connection = launch(test::fakeActions({
      initializeReply(),
      {{"json", {{"id", "req-1"}, {"method", "item/tool/call"}, {"params", Json::array({1, 2})}}}},
      {{"json", {{"id", nullptr}, {"method", "looksLikeRequest"}}}},
      {{"await", "done"}},
      {{"raw", "{\"id\":2,\"result\":{}}\n"}},
  }));
  blockOn(loop, connection->initialize());
  waitForNotifications(2);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], Json({{"id", "req-1"}, {"method", "item/tool/call"}, {"params", Json::object()}}));
  EXPECT_EQ(notifications[1].first, "looksLikeRequest");
  connection->respond(RPCValue{"req-1"}, RPCObject(Json{{"ok", true}}));
  connection->respondError(RPCValue{7}, -32601, "Unsupported server request: x");
  // The fake echoes nothing more; the answers must not disturb the next call.
  auto done = startCall(connection, "done");
  waitDone(done);
  EXPECT_TRUE(done->result);
}

TEST_F(StdioTransportTest, LinesAcrossReadsHugeLinesAndTheLastLineWithoutLineFeed) {
  constexpr std::size_t kHuge = 16 * 1024 * 1024;
  auto connection = launch(test::fakeActions({
      initializeReply(),
      {{"raw", "{\"method\":\"first\"}\n{\"method\":\"sec"}},
      {{"await", "more"}},
      {{"raw", "ond\"}\n"}},
      {{"bigNotification", kHuge}},
      {{"raw", "{\"method\":\"last\"}"}},
      {{"closeOutput", true}},
  }));
  blockOn(loop, connection->initialize());
  waitForNotifications(2);
  EXPECT_EQ(notifications[1].first, "first");
  loop.runUntil([] { return false; }, Seconds(0.2));
  EXPECT_EQ(notifications.size(), 2u);
  auto more = startCall(connection, "more");
  waitForNotifications(5);
  EXPECT_EQ(notifications[2].first, "second");
  EXPECT_EQ(notifications[3].first, "big");
  EXPECT_EQ(notifications[3].second["pad"].get<std::string>().size(), kHuge - 37);
  EXPECT_EQ(notifications[4].first, "last");
  // The end of the stream fails the waiting call and is reported once.
  waitDone(more);
  EXPECT_EQ(more->errorText, "Codex disconnected");
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(connection->isAlive());
  auto after = startCall(connection, "after");
  waitDone(after);
  EXPECT_EQ(after->errorText, "Codex connection closed");
}

TEST_F(StdioTransportTest, ServerExitingFailsWaitingCallsAndReportsOnce) {
  auto connection = launch(test::fakeActions({initializeReply(), {{"await", "x"}}, {{"await", "y"}}, {{"exit", 3}}}));
  blockOn(loop, connection->initialize());
  auto x = startCall(connection, "x");
  auto y = startCall(connection, "y");
  waitDone(x);
  waitDone(y);
  EXPECT_EQ(x->errorText, "Codex disconnected");
  EXPECT_EQ(y->errorText, "Codex disconnected");
  EXPECT_EQ(closes, 1);
}

TEST_F(StdioTransportTest, CloseFailsWaitingCallsWithoutReportingAndIsIdempotent) {
  auto connection = launch(test::fakeActions({initializeReply()}));
  blockOn(loop, connection->initialize());
  auto waiting = startCall(connection, "never-answered");
  loop.runUntilIdle();
  connection->close();
  connection->close();
  waitDone(waiting);
  EXPECT_EQ(waiting->errorText, "Codex disconnected");
  auto after = startCall(connection, "after");
  waitDone(after);
  EXPECT_EQ(after->errorCode, -1);
  EXPECT_EQ(after->errorText, "Codex connection closed");
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(closes, 0);
}

// A server that ignores SIGTERM, with a tool process that ignores it too:
// closing still ends the whole group once the grace has passed, and the
// server is reaped.
TEST_F(StdioTransportTest, ClosingStopsTheWholeProcessGroup) {
  auto connection = launch(test::fakeActions({initializeReply(), {{"ignoreTerm", true}}, {{"spawnTool", true}}}));
  blockOn(loop, connection->initialize());
  waitForNotifications(2);
  const pid_t tool = notifications[1].second["pid"];
  const pid_t group = connection->pid();
  EXPECT_EQ(test::processesInGroup(group).count(tool), 1u);
  EXPECT_GE(test::processesInGroup(group).size(), 2u);

  connection->close();
  loop.runUntil([] { return false; }, Seconds(0.5));
  EXPECT_FALSE(test::processesInGroup(group).empty()) << "SIGTERM alone must not end these";
  loop.advance(CodexRPCConnection::kStopGrace);
  ASSERT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(10)));
  // Reaped, not left as a zombie.
  ASSERT_TRUE(loop.runUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(group)); }, Seconds(10)));
  EXPECT_EQ(closes, 0);
}

TEST_F(StdioTransportTest, FeatureProbeThatHangsIsStoppedAndGivesNothing) {
  fake.features("respect_system_proxy", /*hang=*/true);
  std::optional<std::set<std::string>> features;
  spawn(loop, "probe", [&]() -> Task<void> {
    features = co_await CodexFeatureProbe::probeFeatures(loop, test::fakeCodexCli().string(),
                                                        test::terminalHelper().string());
  });
  loop.runUntil([] { return false; }, Seconds(0.5));
  loop.advance(CodexFeatureProbe::kTimeLimit - Seconds(0.1));
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_FALSE(features);
  // Stopped at the limit; the tool ends on SIGTERM, before the stop's grace.
  loop.advance(Seconds(0.1));
  ASSERT_TRUE(loop.runUntil([&] { return features.has_value(); }, Seconds(10)));
  EXPECT_TRUE(features->empty());

  // An answer is remembered; an empty one is not.
  fake.features("respect_system_proxy");
  EXPECT_EQ(blockOn(loop, CodexFeatureProbe::probeFeatures(loop, test::fakeCodexCli().string(),
                                                           test::terminalHelper().string())),
            std::set<std::string>{"respect_system_proxy"});
  fake.features("other");
  EXPECT_EQ(blockOn(loop, CodexFeatureProbe::probeFeatures(loop, test::fakeCodexCli().string(),
                                                           test::terminalHelper().string())),
            std::set<std::string>{"respect_system_proxy"});
}

}  // namespace
}  // namespace hx
