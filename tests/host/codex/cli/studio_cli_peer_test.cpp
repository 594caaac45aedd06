// The per-job Codex client against the real Codex app-server (npm, pinned)
// with the mock model: the handshake, a whole turn read line by line, the
// server's answers to an unknown method and to a stale steer, and a watchdog
// that closes the client while the model holds its answer.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

class StudioCLIPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    client = test::launchRealStudioCLI(loop, home->workspace());
    watchdog = client->closeAfter(Seconds(120));
    initializeResult = blockOn(loop, client->initialize());
  }

  std::string startThread() {
    Json params = {{"cwd", home->workspace().string()}};
    const RPCObject result = blockOn(loop, client->call("thread/start", RPCObject(params)));
    return result.value.at("thread").at("id").get<std::string>();
  }

  // Starts a turn and gives its id.
  std::string startTurn(const std::string& thread, const std::string& text) {
    Json input = Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
    const RPCObject result =
        blockOn(loop, client->call("turn/start", RPCObject(Json{{"threadId", thread}, {"input", input}})));
    return result.value.at("turn").at("id").get<std::string>();
  }

  // Reads lines until one with `method` (for `turn`, when given); gives the
  // messages read, that one last.
  std::vector<Json> readUntil(const std::string& method) {
    std::vector<Json> read;
    for (;;) {
      read.push_back(parseJson(blockOn(loop, client->nextLine())));
      if (read.back().value("method", "") == method) return read;
    }
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> client;
  Timer watchdog;
  RPCObject initializeResult;
};

TEST_F(StudioCLIPeerTest, HandshakeAndATurnReadLineByLine) {
  const std::string agent = initializeResult.value.value("userAgent", "");
  EXPECT_EQ(agent.rfind("tessary_im/", 0), 0u) << agent;

  model.enqueue(Json::array({Json::array({{{"text", "Looking at the files."}, {"phase", "commentary"}},
                                          {{"text", "All done here."}, {"phase", "final_answer"}}})}));
  const std::string thread = startThread();
  const std::string turn = startTurn(thread, "Tidy up.");
  const auto messages = readUntil("turn/completed");
  EXPECT_EQ(messages.back()["params"]["turn"]["id"], turn);
  std::vector<std::pair<std::string, std::string>> answers;  // phase, text
  for (const auto& m : messages) {
    if (m.value("method", "") != "item/completed") continue;
    const Json& item = m["params"]["item"];
    if (item.value("type", "") != "agentMessage") continue;
    answers.emplace_back(item.value("phase", ""), item.value("text", ""));
  }
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{"commentary", "Looking at the files."},
                                                                        {"final_answer", "All done here."}}));
}

TEST_F(StudioCLIPeerTest, UnknownMethodIsMethodNotFoundForThatNameOnly) {
  try {
    blockOn(loop, client->call("no/such/method", RPCObject{}));
    FAIL() << "an unknown method was answered";
  } catch (const StudioCLIError& error) {
    EXPECT_EQ(error.code(), -32600) << error.message();
    EXPECT_TRUE(StudioErrors::isMethodNotFound(error, "no/such/method")) << error.message();
    EXPECT_FALSE(StudioErrors::isMethodNotFound(error, "thread/start")) << error.message();
    EXPECT_FALSE(StudioErrors::isMethodNotFound(error, "no/such")) << error.message();
  }
  // The client reads on after an error answer.
  EXPECT_FALSE(startThread().empty());
}

TEST_F(StudioCLIPeerTest, StaleSteerThenWatchdogCloseWhileTheModelHolds) {
  const std::string thread = startThread();
  const std::string first = startTurn(thread, "First.");
  readUntil("turn/completed");

  model.enqueue(Json::array({{{"items", Json::array({{{"text", "Still working."}}})}, {"hold", true}}}));
  const std::string second = startTurn(thread, "Second.");
  ASSERT_NE(first, second);
  readUntil("item/agentMessage/delta");  // the held turn is under way

  Json input = Json::array({{{"type", "text"}, {"text", "And this."}, {"text_elements", Json::array()}}});
  try {
    blockOn(loop, client->call("turn/steer", RPCObject(Json{{"threadId", thread}, {"input", input},
                                                            {"expectedTurnId", first}})));
    FAIL() << "a stale steer was accepted";
  } catch (const StudioCLIError& error) {
    EXPECT_TRUE(StudioErrors::isTurnMismatchError(error.message())) << error.code() << " " << error.message();
  }

  // The turn never completes: the job's watchdog ends the wait.
  const pid_t group = client->pid();
  std::optional<int> failure;
  bool done = false;
  spawn(loop, "wait for the held turn", [&]() -> Task<void> {
    try {
      for (;;) {
        const std::string line = co_await client->nextLine();
        if (parseJson(line).value("method", "") == "turn/completed") break;
      }
    } catch (const PlatformFileError& error) {
      failure = error.number();
    }
    done = true;
  });
  loop.runUntil([] { return false; }, Seconds(0.5));
  EXPECT_FALSE(done);
  loop.advance(Seconds(120));
  loop.runUntilIdle();
  ASSERT_TRUE(done) << "the close must fail the waiting read at once";
  EXPECT_EQ(failure, static_cast<int>(PlatformFileError::Code::fileReadUnknown));
  loop.advance(StudioCLI::kStopGrace);
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(20)));
  model.release();
}

}  // namespace
}  // namespace hx
