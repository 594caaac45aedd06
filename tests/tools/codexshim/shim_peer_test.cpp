// The shim with real time limits, and bridging to the real Codex app-server.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "host/codex/shared/codex_shared_server_paths.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/tools/codexshim/shim_fixture.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using test::ShimTest;
using Clock = std::chrono::steady_clock;

TEST_F(ShimTest, ServerThatNeverListensIsStoppedAfterEightSeconds) {
  auto env = environment();
  env["HX_FAKE_CLI_MODE"] = "hang";
  const auto start = Clock::now();
  const auto run = test::runShim({"--ensure-daemon"}, env);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, test::shimLine("Couldn't start the shared app-server: Timed out waiting for the shared codex app-server's socket: " +
                                    socketPath().string()));
  const Json servers = serverRuns();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(CodexSharedServerPaths::isProcessAlive(servers[0]["pid"].get<pid_t>()));
}

// Another shim that never lets go of the lock does not hold this one for
// ever.
TEST_F(ShimTest, GivesUpOnALockHeldTooLong) {
  fs::create_directories(codexHome());
  const fs::path lockFile = shared("halvix-shared-app-server.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &lock);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto start = Clock::now();
  const auto run = test::runShim({"--ensure-daemon"}, environment());
  const auto waited = Clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, test::shimLine("Couldn't start the shared app-server: Timed out waiting for the shared app-server's lock: " + lockFile.string()));
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(serverRuns().empty());
}

// A busy server without the desktop app's tools pipe is kept; once it is
// idle the bridge has it replaced, and a replacement that fails ends the
// shim with status 1.
TEST_F(ShimTest, DeferredUpgradeThatFailsExitsWithOne) {
  const fs::path busy = folder / "busy";
  std::ofstream(busy) << "";
  auto env = environment();
  env["HX_FAKE_CLI_BUSY_FILE"] = busy.string();
  ASSERT_EQ(test::runShim({"--ensure-daemon"}, env).status, 0);

  auto desktop = env;
  desktop["CODEX_APP_TOOLS_PIPE_PATH"] = (folder / "tools.pipe").string();
  desktop["HX_FAKE_CLI_MODE"] = "exit";  // the replacement will not start
  test::ShimProcess bridge({"app-server", "--listen", "stdio://"}, desktop);
  bridge.write(R"({"id":1,"method":"initialize","params":{}})" "\n");
  ASSERT_TRUE(bridge.readLine()) << bridge.errors();
  // Still busy after a few probes: the bridge keeps running.
  EXPECT_EQ(bridge.wait(std::chrono::seconds(7)), -1);
  fs::remove(busy);
  EXPECT_EQ(bridge.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(bridge.errors().find("The shared codex app-server exited early after it started"), std::string::npos) << bridge.errors();
}

class ShimBridgePeerTest : public ShimTest {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
  }
  void TearDown() override {
    if (!home) return;
    if (const auto record = CodexSharedServerPaths::readMetadata({{"CODEX_HOME", home->home().string()}});
        record && record->pid > 1) {
      ::kill(-record->pid, SIGKILL);
    }
  }
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
};

TEST_F(ShimBridgePeerTest, HandshakeAndTurnThroughTheBridge) {
  std::map<std::string, std::string> env{{"HOME", (folder / "home").string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"HALVIX_REAL_CODEX_CLI", test::codexCli().string()}};
  for (const auto& [key, value] : home->environment()) env[key] = value;
  model.enqueue(Json::array({Json::array({{{"text", "Bridged hello."}}})}));

  test::ShimProcess shim({"app-server", "--listen", "stdio://"}, env);
  const auto send = [&](const Json& message) { shim.write(message.dump() + "\r\n"); };
  const auto answerTo = [&](int id) -> Json {
    while (auto line = shim.readLine(std::chrono::seconds(60))) {
      const Json message = Json::parse(*line);
      if (message.value("id", -1) == id && !message.contains("method")) return message;
    }
    ADD_FAILURE() << "no answer to " << id << ": " << shim.errors();
    return nullptr;
  };
  const Json clientInfo{{"name", "desk"}, {"version", "1"}};
  send(Json{{"id", 1}, {"method", "initialize"}, {"params", Json{{"clientInfo", clientInfo}}}});
  EXPECT_EQ(answerTo(1)["result"]["userAgent"].get<std::string>().rfind("desk/", 0), 0u);
  send(Json{{"method", "initialized"}});
  send(Json{{"id", 2}, {"method", "thread/start"}, {"params", Json{{"cwd", home->workspace().string()}}}});
  const std::string thread = answerTo(2)["result"]["thread"]["id"];
  const Json input = Json::array({Json{{"type", "text"}, {"text", "Hi"}}});
  send(Json{{"id", 3}, {"method", "turn/start"}, {"params", Json{{"threadId", thread}, {"input", input}}}});
  answerTo(3);
  std::string answer;
  while (auto line = shim.readLine(std::chrono::seconds(60))) {
    const Json message = Json::parse(*line);
    if (message.value("method", "") == "item/completed" && message["params"]["item"]["type"] == "agentMessage") {
      answer = message["params"]["item"]["text"];
    }
    if (message.value("method", "") == "turn/completed") break;
  }
  EXPECT_EQ(answer, "Bridged hello.");
  shim.closeInput();
  EXPECT_EQ(shim.wait(), 0);
  // The shared server outlives the bridge.
  const auto record = CodexSharedServerPaths::readMetadata({{"CODEX_HOME", home->home().string()}});
  ASSERT_TRUE(record);
  EXPECT_TRUE(CodexSharedServerPaths::isProcessAlive(record->pid));
}

}  // namespace
}  // namespace hx
