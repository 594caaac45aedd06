// The history readers against a scripted app-server: the answers the real
// one does not give (a header for another thread, a page without a list, a
// repeated cursor, servers without turn paging) and the newest turn's state.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/platform_file_error.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

Json historyHandshake() {
  return Json::array({{{"await", "initialize"}}, {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}

Json scriptedAnswer(const std::string& method, const Json& reply) {
  return Json::array({{{"await", method}}, {{"reply", reply}}});
}

Json rpcResult(const Json& value) { return {{"result", value}}; }
Json rpcFailure(int code, const std::string& message) { return {{"error", {{"code", code}, {"message", message}}}}; }
Json threadHeader(const std::string& id) { return rpcResult({{"thread", {{"id", id}}}}); }
Json scriptedTurn(const std::string& id) {
  return {{"id", id}, {"items", Json::array({{{"type", "agentMessage"}, {"id", id + "-a"}, {"text", "hi " + id}}})}};
}

class StudioCLIHistoryTest : public testing::Test {
 protected:
  void SetUp() override { CodexFeatureProbe::forgetRemembered(); }

  std::shared_ptr<StudioCLI> launch(const Json& script) {
    fake.script(script);
    StudioCLI::Options o = fake.clientOptions();
    o.historySources.nowMs = [] { return std::int64_t{1'700'000'000'000}; };
    return blockOn(loop, StudioCLI::launch(loop, o));
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
};

TEST_F(StudioCLIHistoryTest, RecentHistoryAnswers) {
  struct Case {
    const char* name;
    Json script;
    // The turns read, or the failure: a file code or an RPC code.
    std::vector<std::string> turns;
    std::optional<PlatformFileError::Code> fileCode;
    std::optional<std::int64_t> rpcCode;
  };
  const Json whole = rpcResult({{"thread", {{"id", "thr"}, {"turns", {scriptedTurn("w1"), scriptedTurn("w2")}}}}});
  const Case cases[] = {
      {"two pages, oldest first",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", {scriptedTurn("t4"), scriptedTurn("t3")}}, {"nextCursor", "c1"}})),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", {scriptedTurn("t2"), scriptedTurn("t1")}}}))}),
       {"t1", "t2", "t3", "t4"}, std::nullopt, std::nullopt},
      {"header of another thread",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("other"))}), {}, PlatformFileError::Code::fileReadCorruptFile,
       std::nullopt},
      {"page without a list",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", {{"x", 1}}}, {"nextCursor", "c1"}}))}),
       {}, PlatformFileError::Code::fileReadCorruptFile, std::nullopt},
      {"repeated cursor",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", {scriptedTurn("t2")}}, {"nextCursor", "c1"}})),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", {scriptedTurn("t1")}}, {"nextCursor", "c1"}}))}),
       {}, PlatformFileError::Code::fileReadCorruptFile, std::nullopt},
      {"cursor after an empty page",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcResult({{"data", Json::array()}, {"nextCursor", "c1"}}))}),
       {}, PlatformFileError::Code::fileReadCorruptFile, std::nullopt},
      {"no turn paging (-32602): whole thread",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcFailure(-32602, "invalid params")), scriptedAnswer("thread/read", whole)}),
       {"w1", "w2"}, std::nullopt, std::nullopt},
      {"unknown header method (-32601): whole thread",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", rpcFailure(-32601, "Method not found")),
                    scriptedAnswer("thread/read", whole)}),
       {"w1", "w2"}, std::nullopt, std::nullopt},
      {"other errors propagate",
       test::fakeActions({historyHandshake(), scriptedAnswer("thread/read", threadHeader("thr")),
                    scriptedAnswer("thread/turns/list", rpcFailure(-32000, "boom"))}),
       {}, std::nullopt, -32000},
  };
  for (const Case& c : cases) {
    auto client = launch(c.script);
    auto watchdog = client->closeAfter(Seconds(30));
    std::optional<StudioCLIThreadSnapshot> snapshot;
    std::optional<PlatformFileError::Code> fileCode;
    std::optional<std::int64_t> rpcCode;
    try {
      snapshot = blockOn(loop, client->readThreadHistory("thr", std::nullopt, std::nullopt, false));
    } catch (const PlatformFileError& error) {
      fileCode = error.code();
    } catch (const StudioCLIError& error) {
      rpcCode = error.code();
    }
    client->close();
    EXPECT_EQ(fileCode, c.fileCode) << c.name;
    EXPECT_EQ(rpcCode, c.rpcCode) << c.name;
    if (c.fileCode || c.rpcCode) continue;
    ASSERT_TRUE(snapshot) << c.name;
    std::vector<std::string> ids;
    for (const auto& t : snapshot->turns) ids.push_back(t.id);
    EXPECT_EQ(ids, c.turns) << c.name;
  }
}

TEST_F(StudioCLIHistoryTest, LatestTurnConflict) {
  using Kind = StudioWriterConflict::Kind;
  struct Case {
    Json reply;
    Kind expected;
  };
  const Case cases[] = {
      {rpcResult({{"data", {{{"status", "completed"}}}}}), Kind::unfinished},
      {rpcResult({{"data", {{{"status", "completed"}, {"completedAt", "2024-01-02T03:04:05Z"}}}}}), Kind::retained},
      {rpcResult({{"data", {{{"status", "failed"}, {"completedAt", 1700000000}}}}}), Kind::retained},
      {rpcResult({{"data", {{{"status", "interrupted"}, {"completedAtMs", 1700000000000}}}}}), Kind::interrupted},
      {rpcResult({{"data", {{{"status", "inProgress"}}}}}), Kind::unfinished},
      {rpcResult({{"data", {{{"status", "paused"}}}}}), Kind::unknown},
      {rpcResult({{"data", {{{"id", "t"}}}}}), Kind::unknown},
      {rpcResult({{"data", Json::array()}}), Kind::unknown},
      {rpcResult({{"data", {1}}}), Kind::unknown},
      {rpcFailure(-32000, "boom"), Kind::unknown},
  };
  for (const Case& c : cases) {
    auto client = launch(test::fakeActions({historyHandshake(), scriptedAnswer("thread/turns/list", c.reply)}));
    auto watchdog = client->closeAfter(Seconds(30));
    blockOn(loop, client->initialize());
    EXPECT_EQ(blockOn(loop, client->latestTurnConflict("thr")), c.expected) << c.reply.dump();
    client->close();
  }
}

}  // namespace
}  // namespace hx
