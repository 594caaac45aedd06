// Both transports against the real Codex app-server (npm, pinned), with the
// mock model answering on 127.0.0.1 so that whole turns complete offline.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_unix_websocket_connection.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "host/codex/rpc/studio_errors.h"
#include "core/base/posix_file.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

using Message = test::AppServerSession::Message;

bool isItem(const Message& m, const std::string& method, const std::string& type) {
  return m.method == method && m.params.contains("item") && m.params["item"].value("type", "") == type;
}

// Pids of processes whose command line is exactly `command` (split on spaces).
std::set<pid_t> processesRunning(const std::string& command) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = readWholeFile(entry.path() / "cmdline").value_or("");
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
    if (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == command) found.insert(std::stoi(name));
  }
  return found;
}

class CodexAppServerPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port(), options());
    home->exportEnvironment();
    CodexFeatureProbe::forgetRemembered();
  }
  virtual test::CodexHomeOptions options() const { return {}; }

  std::unique_ptr<test::AppServerSession> launchStdio() {
    auto connection = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                               test::terminalHelper().string(),
                                                               home->workspace().string()));
    auto session = std::make_unique<test::AppServerSession>(loop, connection);
    blockOn(loop, connection->initialize());
    return session;
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
};

TEST_F(CodexAppServerPeerTest, StdioHandshakeReadsTheUserAgent) {
  auto session = launchStdio();
  const auto agent = session->transport().serverUserAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->rfind("halvix_host/", 0), 0u) << *agent;
  EXPECT_TRUE(session->transport().isAlive());
  EXPECT_FALSE(session->transport().isShared());
}

TEST_F(CodexAppServerPeerTest, StdioTurnCompletesWithItemsAndDeltasInOrder) {
  auto session = launchStdio();
  model.enqueue(Json::array({Json::array({{{"reasoning", "Thinking it over."}},
                                          {{"text", "Hello there, my friend."}}})}));
  const std::string thread = session->startThread(home->workspace().string());
  const std::size_t start = session->runTurn(thread, "Say hello.");
  const auto& m = session->messages();

  const auto turnStarted = session->find([](const Message& x) { return x.method == "turn/started"; }, start);
  const auto userItem = session->find([](const Message& x) { return isItem(x, "item/started", "userMessage"); }, start);
  const auto answerStarted =
      session->find([](const Message& x) { return isItem(x, "item/started", "agentMessage"); }, start);
  const auto answerCompleted =
      session->find([](const Message& x) { return isItem(x, "item/completed", "agentMessage"); }, start);
  const auto turnCompleted = session->find([](const Message& x) { return x.method == "turn/completed"; }, start);
  ASSERT_TRUE(turnStarted && userItem && answerStarted && answerCompleted && turnCompleted);
  EXPECT_LT(*turnStarted, *userItem);
  EXPECT_LT(*userItem, *answerStarted);
  EXPECT_LT(*answerStarted, *answerCompleted);
  EXPECT_LT(*answerCompleted, *turnCompleted);

  // The deltas of the answer come between its start and its completion and
  // add up to its text.
  const std::string itemId = m[*answerStarted].params["item"]["id"];
  std::string streamed;
  std::size_t deltas = 0;
  for (std::size_t i = start; i < m.size(); ++i) {
    if (m[i].method != "item/agentMessage/delta" || m[i].params.value("itemId", "") != itemId) continue;
    EXPECT_GT(i, *answerStarted);
    EXPECT_LT(i, *answerCompleted);
    streamed += m[i].params["delta"].get<std::string>();
    ++deltas;
  }
  EXPECT_GT(deltas, 1u);
  EXPECT_EQ(streamed, "Hello there, my friend.");
  EXPECT_EQ(m[*answerCompleted].params["item"]["text"], "Hello there, my friend.");
  EXPECT_TRUE(session->find([](const Message& x) { return isItem(x, "item/completed", "reasoning"); }, start));
}

TEST_F(CodexAppServerPeerTest, StdioServerRequestIsAnswered) {
  auto session = launchStdio();
  session->answer = [](const Message& request) -> std::optional<Json> {
    if (request.method == "item/commandExecution/requestApproval") return Json{{"decision", "accept"}};
    return std::nullopt;
  };
  model.enqueue(Json::array({Json::array({{{"command", "touch approved.txt"}}}), Json::array({{{"text", "Done."}}})}));
  const std::string thread = session->startThread(home->workspace().string(), Json{{"approvalPolicy", "untrusted"}});
  const std::size_t start = session->runTurn(thread, "Make a file.");
  const auto request = session->find([](const Message& x) { return x.requestId.has_value(); }, start);
  ASSERT_TRUE(request);
  EXPECT_EQ(session->messages()[*request].method, "item/commandExecution/requestApproval");
  EXPECT_TRUE(std::filesystem::exists(home->workspace() / "approved.txt"));
  const auto completed = session->find(
      [](const Message& x) { return isItem(x, "item/completed", "commandExecution"); }, start);
  ASSERT_TRUE(completed);
  EXPECT_EQ(session->messages()[*completed].params["item"]["status"], "completed");
}

// The real server answers an unknown method with -32600 (invalid request),
// not -32601.
TEST_F(CodexAppServerPeerTest, UnknownMethodIsAnInvalidRequest) {
  auto session = launchStdio();
  try {
    session->call("halvix/no-such-method", Json::object());
    FAIL() << "the call succeeded";
  } catch (const StudioCLIError& error) {
    EXPECT_EQ(error.code(), -32600);
    EXPECT_FALSE(error.message().empty());
  }
  // The connection stays usable.
  EXPECT_TRUE(session->call("thread/start", Json{{"cwd", home->workspace().string()}}).contains("thread"));
}

TEST_F(CodexAppServerPeerTest, ClosingWhileATurnRunsLeavesNothingRunning) {
  auto session = launchStdio();
  const std::string command = "sleep 613";
  model.enqueue(Json::array({Json::array({{{"command", command}, {"yieldTimeMs", 30000}}})}));
  const std::string thread = session->startThread(home->workspace().string());
  session->call("turn/start", Json{{"threadId", thread},
                                   {"input", Json::array({{{"type", "text"}, {"text", "Wait."}, {"text_elements",
                                                                                                     Json::array()}}})}});
  ASSERT_TRUE(session->waitFor([](const Message& x) { return isItem(x, "item/started", "commandExecution"); }));
  ASSERT_TRUE(loop.runUntil([&] { return !processesRunning(command).empty(); }, Seconds(30)));

  auto* connection = dynamic_cast<CodexRPCConnection*>(&session->transport());
  const pid_t group = connection->pid();
  EXPECT_FALSE(test::processesInGroup(group).empty());
  connection->close();
  loop.advance(CodexRPCConnection::kStopGrace);
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(30)));
  EXPECT_TRUE(loop.runUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(group)); }, Seconds(30)));
  EXPECT_TRUE(loop.runUntil([&] { return processesRunning(command).empty(); }, Seconds(30)));
  EXPECT_EQ(session->closes(), 0);
}

// The shared transport, against an app-server listening on a Unix socket.
class SharedAppServerPeerTest : public CodexAppServerPeerTest {
 protected:
  void SetUp() override {
    CodexAppServerPeerTest::SetUp();
    if (IsSkipped()) return;
    socket = home->base() / "s.sock";
    ChildProcessOptions options;
    options.program = test::codexCli().string();
    options.arguments = {"app-server", "--listen", "unix://" + socket.string()};
    options.environment = currentEnvironment();
    options.workingDirectory = home->workspace().string();
    options.grouping = ChildProcessOptions::Grouping::processGroup;
    server = ChildProcess::start(loop, std::move(options));
    ASSERT_TRUE(loop.runUntil([&] { return CodexUnixWebSocketClient::probe(socket.string(), 0.5); }, Seconds(60)));
  }

  std::unique_ptr<test::AppServerSession> connectShared() {
    auto connection = blockOn(loop, CodexUnixWebSocketConnection::connect(loop, socket.string()));
    auto session = std::make_unique<test::AppServerSession>(loop, connection);
    blockOn(loop, connection->initialize());
    return session;
  }

  std::filesystem::path socket;
  ChildProcess server;
};

TEST_F(SharedAppServerPeerTest, HandshakeCallsAndNotifications) {
  auto session = connectShared();
  EXPECT_TRUE(session->transport().isShared());
  ASSERT_TRUE(session->transport().serverUserAgent());
  EXPECT_EQ(session->transport().serverUserAgent()->rfind("halvix_host/", 0), 0u);
  model.enqueue(Json::array({Json::array({{{"text", "Shared hello."}}})}));
  const std::string thread = session->startThread(home->workspace().string());
  EXPECT_TRUE(session->find([](const Message& x) { return x.method == "thread/started"; }) ||
              session->waitFor([](const Message& x) { return x.method == "thread/started"; }));
  const std::size_t start = session->runTurn(thread, "Hello?");
  const auto answer = session->find([](const Message& x) { return isItem(x, "item/completed", "agentMessage"); }, start);
  ASSERT_TRUE(answer);
  EXPECT_EQ(session->messages()[*answer].params["item"]["text"], "Shared hello.");
}

TEST_F(SharedAppServerPeerTest, ServerGoingAwayIsSeenOnce) {
  auto session = connectShared();
  server.signal(SIGKILL);
  ASSERT_TRUE(loop.runUntil([&] { return session->closes() > 0; }, Seconds(30)));
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(session->closes(), 1);
  EXPECT_FALSE(session->transport().isAlive());
  try {
    session->call("thread/start", Json::object());
    FAIL() << "a call after the end succeeded";
  } catch (const StudioCLIError& error) {
    EXPECT_STREQ(error.what(), "Codex connection closed");
  }
}

}  // namespace
}  // namespace hx
