// The per-job client's hand-over to a thread's server-side queue, against the
// scripted app-server under virtual time: the checks and the add with its
// receipts, and the wait's schedule of resume attempts, polls and answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_desktop_receipts.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Conflict = StudioWriterConflict::Kind;

const Uuid messageUuid = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
const std::string messageText = messageUuid.toString();

Json answerTo(const std::string& method, const Json& reply) {
  return Json::array({{{"await", method}}, {{"reply", reply}}});
}
Json okResult(const Json& value) { return {{"result", value}}; }
Json errorResult(int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}
Json finishedTurnList() {
  return okResult({{"data", {{{"id", "t0"}, {"status", "completed"}, {"completedAt", 1'700'000'000}}}}});
}
Json confirmedAdd(const std::string& clientID) {
  return okResult({{"queuedSubmission", {{"id", "q1"}, {"clientUserMessageId", clientID}}}});
}
Json onlyQueued(const std::string& clientID) {
  return okResult({{"data", {{{"id", "q1"}, {"clientUserMessageId", clientID}}}}});
}
Json writerRefusal() { return errorResult(-32600, "thread thr already has an active writer"); }

Task<void> runToEnd(Task<void> wait, bool& done, std::exception_ptr& failure) {
  try {
    co_await std::move(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

class StudioCLIQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    fs::create_directories(workspace);
    receipts = std::make_shared<StudioDesktopReceipts>(folder.path() / "receipts" / "receipts.json");
  }
  void TearDown() override {
    if (client) client->close();
  }

  std::shared_ptr<StudioCLI> launch(const Json& script) {
    if (client) client->close();
    fake.script(script);
    StudioCLI::Options o = fake.clientOptions();
    client = blockOn(loop, StudioCLI::launch(loop, o));
    return client;
  }

  StudioDesktopContinuation continuation() const { return {messageUuid, receipts}; }

  // The checks before the add, all passing, for a thread in `cwd`.
  Json passingChecks(const std::string& cwd) const {
    return test::fakeActions({answerTo("thread/read", okResult({{"thread", {{"id", "thr"}, {"cwd", cwd}}}})),
                              answerTo("thread/queue/list", okResult({{"data", Json::array()}})),
                              answerTo("thread/turns/list", finishedTurnList())});
  }

  // The submission's result, or the conflict it threw.
  std::variant<StudioDesktopDelivery, Conflict> submit(const fs::path& folderGiven) {
    try {
      return blockOn(loop, client->submitToServerQueue(continuation(), "thr", folderGiven, textInput()));
    } catch (const StudioWriterConflict& conflict) {
      return conflict.kind();
    }
  }

  static Json textInput() { return Json::array({{{"type", "text"}, {"text", "hello"}}}); }

  // The messages the fake read with this method.
  std::vector<Json> sent(const std::string& method) const {
    std::vector<Json> found;
    for (const Json& message : fake.messages()) {
      if (message.value("method", "") == method) found.push_back(message);
    }
    return found;
  }

  struct Sleep {
    double at;  // seconds since the wait began
    double length;
  };
  // Runs the wait to its end, moving virtual time from sleep to sleep, and
  // gives the sleeps it took.
  std::vector<Sleep> runWait(Task<void> wait) {
    bool done = false;
    std::exception_ptr failure;
    const MonotonicTime start = loop.now();
    TaskHandle handle = spawn(loop, runToEnd(std::move(wait), done, failure), "queued turn wait");
    std::vector<Sleep> sleeps;
    for (;;) {
      EXPECT_TRUE(loop.runUntil([&] { return done || loop.pendingTimers() > 0; }, Seconds(60)));
      if (done || loop.pendingTimers() == 0) break;
      const MonotonicTime deadline = *loop.nextDeadline();
      sleeps.push_back({toSeconds(loop.now() - start), toSeconds(deadline - loop.now())});
      loop.advanceTo(deadline);
    }
    if (failure) std::rethrow_exception(failure);
    return sleeps;
  }

  test::TempFolder folder;
  fs::path workspace = folder.path() / "work" / "app";
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
  std::shared_ptr<StudioDesktopReceipts> receipts;
  std::shared_ptr<StudioCLI> client;
};

TEST_F(StudioCLIQueueTest, FolderCheckResolvesLinksAndStandardizes) {
  fs::create_directories(folder.path() / "work" / "app2");
  fs::create_directory_symlink(workspace, folder.path() / "link");
  const std::string app = workspace.string();
  struct Case {
    const char* name;
    std::string threadCwd;
    fs::path given;
    std::optional<Conflict> conflict;  // none: submitted
  };
  const Case cases[] = {
      {"same folder", app, workspace, std::nullopt},
      {"dot segment and trailing slash", app, folder.path() / "work" / "." / "app" / "", std::nullopt},
      {"through a link", app, folder.path() / "link", std::nullopt},
      {"a sibling folder", app, folder.path() / "work" / "app2", Conflict::differentDirectory},
      {"a relative thread folder", "work/app", workspace, Conflict::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "receipts");
    const Json script = c.conflict ? answerTo("thread/read", okResult({{"thread", {{"id", "thr"}, {"cwd", c.threadCwd}}}}))
                                   : test::fakeActions({passingChecks(c.threadCwd),
                                                        answerTo("thread/queue/add", confirmedAdd(messageText))});
    launch(script);
    const auto result = submit(c.given);
    if (c.conflict) {
      ASSERT_TRUE(std::holds_alternative<Conflict>(result));
      EXPECT_EQ(std::get<Conflict>(result), *c.conflict);
    } else {
      ASSERT_TRUE(std::holds_alternative<StudioDesktopDelivery>(result));
      EXPECT_EQ(std::get<StudioDesktopDelivery>(result), StudioDesktopDelivery::submitted("q1"));
    }
    // The claim is given back in every case.
    EXPECT_TRUE(receipts->beginDelivering("thr"));
    receipts->endDelivering("thr");
  }
}

TEST_F(StudioCLIQueueTest, SubmissionOutcomes) {
  const std::string cwd = workspace.string();
  struct Case {
    const char* name;
    Json afterChecks;  // the script after the thread check
    std::variant<StudioDesktopDelivery, Conflict> expected;
    bool receiptKept;
  };
  const Json checksThenAdd = test::fakeActions({answerTo("thread/queue/list", okResult({{"data", Json::array()}})),
                                                answerTo("thread/turns/list", finishedTurnList())});
  const Case cases[] = {
      {"confirmed", test::fakeActions({checksThenAdd, answerTo("thread/queue/add", confirmedAdd(messageText))}),
       StudioDesktopDelivery::submitted("q1"), true},
      {"echoed in lower case",
       test::fakeActions({checksThenAdd, answerTo("thread/queue/add", confirmedAdd(Unicode::lowercased(messageText)))}),
       StudioDesktopDelivery::uncertain(), true},
      {"empty queued id",
       test::fakeActions({checksThenAdd, answerTo("thread/queue/add",
                                                  okResult({{"queuedSubmission", {{"id", ""}, {"clientUserMessageId", messageText}}}}))}),
       StudioDesktopDelivery::uncertain(), true},
      {"add failed otherwise", test::fakeActions({checksThenAdd, answerTo("thread/queue/add", errorResult(-32000, "busy"))}),
       StudioDesktopDelivery::uncertain(), true},
      {"add unknown", test::fakeActions({checksThenAdd, answerTo("thread/queue/add", errorResult(-32601, "no"))}),
       Conflict::unavailable, false},
      {"queue not empty",
       answerTo("thread/queue/list", okResult({{"data", {{{"id", "other"}}}}})), Conflict::waiting, false},
      {"queue unreadable", answerTo("thread/queue/list", okResult({{"data", "none"}})), Conflict::unavailable, false},
      {"newest turn running",
       test::fakeActions({answerTo("thread/queue/list", okResult({{"data", Json::array()}})),
                          answerTo("thread/turns/list", okResult({{"data", {{{"id", "t0"}, {"status", "inProgress"}}}}}))}),
       Conflict::unfinished, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "receipts");
    launch(test::fakeActions(
        {answerTo("thread/read", okResult({{"thread", {{"id", "thr"}, {"cwd", cwd}}}})), c.afterChecks}));
    EXPECT_EQ(submit(workspace), c.expected);
    EXPECT_EQ(receipts->contains(messageUuid), c.receiptKept);
  }
}

TEST_F(StudioCLIQueueTest, ReceiptsKeepOneHandOverAndAWithdrawnOneIsSentAgain) {
  const std::string cwd = workspace.string();
  launch(test::fakeActions({passingChecks(cwd), answerTo("thread/queue/add", errorResult(-32601, "Method not found"))}));
  EXPECT_EQ(submit(workspace), (std::variant<StudioDesktopDelivery, Conflict>(Conflict::unavailable)));
  EXPECT_FALSE(receipts->contains(messageUuid));

  launch(test::fakeActions({passingChecks(cwd), answerTo("thread/queue/add", confirmedAdd(messageText))}));
  EXPECT_EQ(submit(workspace), (std::variant<StudioDesktopDelivery, Conflict>(StudioDesktopDelivery::submitted("q1"))));

  launch(passingChecks(cwd));
  EXPECT_EQ(submit(workspace), (std::variant<StudioDesktopDelivery, Conflict>(StudioDesktopDelivery::recorded())));
  EXPECT_EQ(sent("thread/queue/add").size(), 2u);
}

TEST_F(StudioCLIQueueTest, ASecondSubmissionForTheThreadWaits) {
  launch(Json::array());
  ASSERT_TRUE(receipts->beginDelivering("thr"));
  EXPECT_EQ(submit(workspace), (std::variant<StudioDesktopDelivery, Conflict>(Conflict::waiting)));
  // The first submission's claim stays.
  EXPECT_FALSE(receipts->beginDelivering("thr"));
  receipts->endDelivering("thr");
  EXPECT_TRUE(sent("thread/read").empty());
}

TEST_F(StudioCLIQueueTest, WaitWithoutThreadIdReturnsAtOnce) {
  launch(Json::array());
  RPCObject params;
  params.value["cwd"] = "/x";
  const auto sleeps = runWait(client->awaitQueuedTurn("q1", continuation(), params, {}, {}));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(fake.messages().empty());
}

RPCObject resumeParams() {
  RPCObject params;
  params.value["threadId"] = "thr";
  params.value["excludeTurns"] = false;
  return params;
}

TEST_F(StudioCLIQueueTest, OtherWriterKeepsTheThreadThroughFourAttempts) {
  Json script = Json::array();
  for (int attempt = 0; attempt < 4; ++attempt) {
    script = test::fakeActions({script, answerTo("thread/queue/list", onlyQueued(messageText)),
                                answerTo("thread/resume", writerRefusal())});
  }
  launch(script);
  const auto sleeps = runWait(client->awaitQueuedTurn("q1", continuation(), resumeParams(), {}, {}));
  // Attempts at 2, 7, 14 and 29 s: the sleeps end there.
  ASSERT_EQ(sleeps.size(), 4u);
  const double attempts[] = {2, 7, 14, 29};
  for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_DOUBLE_EQ(sleeps[i].at + sleeps[i].length, attempts[i]);
  const auto resumes = sent("thread/resume");
  ASSERT_EQ(resumes.size(), 4u);
  EXPECT_EQ(resumes[0]["params"]["excludeTurns"], true);
  EXPECT_EQ(sent("thread/queue/list").size(), 4u);
  EXPECT_EQ(sent("thread/queue/list")[0]["params"]["limit"], 2);
  EXPECT_TRUE(sent("thread/queue/start").empty());
}

TEST_F(StudioCLIQueueTest, QueueCheckEndsTheWaitWhenTheSubmissionIsGoneOrEchoedInLowerCase) {
  for (const Json& listed : {okResult({{"data", Json::array()}}), onlyQueued(Unicode::lowercased(messageText))}) {
    launch(answerTo("thread/queue/list", listed));
    const auto sleeps = runWait(client->awaitQueuedTurn("q1", continuation(), resumeParams(), {}, {}));
    EXPECT_EQ(sleeps.size(), 1u);
  }
  EXPECT_TRUE(sent("thread/resume").empty());
}

TEST_F(StudioCLIQueueTest, TurnIdFromTheStartPollsNotLoadedEveryThreeSeconds) {
  const Json running = okResult({{"data", {{{"id", "turn-9"}, {"status", "inProgress"}}}}});
  const Json finished =
      okResult({{"data", {{{"id", "turn-9"}, {"status", "completed"}, {"completedAt", 1'700'000'100}}}}});
  launch(test::fakeActions({answerTo("thread/queue/list", onlyQueued(messageText)),
                            answerTo("thread/resume", okResult({{"thread", {{"id", "thr"}}}})),
                            answerTo("thread/queue/start", okResult({{"turn", {{"id", "turn-9"}}}})),
                            answerTo("thread/turns/list", running), answerTo("thread/turns/list", finished)}));
  const auto sleeps = runWait(client->awaitQueuedTurn("q1", continuation(), resumeParams(), {}, {}));
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(sleeps[1].length, 3.0);
  const auto polls = sent("thread/turns/list");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["params"],
            (Json{{"threadId", "thr"}, {"sortDirection", "desc"}, {"limit", 4}, {"itemsView", "notLoaded"}}));
  EXPECT_EQ(sent("thread/queue/start")[0]["params"], (Json{{"threadId", "thr"}, {"queuedSubmissionId", "q1"}}));
}

TEST_F(StudioCLIQueueTest, FailedStartSearchesByMessageIdUntilTheDeadline) {
  Json script = test::fakeActions({answerTo("thread/queue/list", onlyQueued(messageText)),
                                   answerTo("thread/resume", okResult({{"thread", {{"id", "thr"}}}})),
                                   answerTo("thread/queue/start", errorResult(-32000, "no"))});
  // Polls at 0, 1, ... 20 s after the start; the one at 20 s ends the wait.
  for (int poll = 0; poll <= 20; ++poll) {
    script = test::fakeActions({script, answerTo("thread/turns/list", okResult({{"data", Json::array()}}))});
  }
  launch(script);
  const auto sleeps = runWait(client->awaitQueuedTurn("q1", continuation(), resumeParams(), {}, {}));
  ASSERT_EQ(sleeps.size(), 21u);
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_DOUBLE_EQ(sleeps[i].length, 1.0);
  const auto polls = sent("thread/turns/list");
  ASSERT_EQ(polls.size(), 21u);
  EXPECT_EQ(polls[0]["params"]["itemsView"], "summary");
}

TEST_F(StudioCLIQueueTest, ApprovalCollectedDuringTheResumeIsAnsweredAfterTheFirstPoll) {
  const Json approval = {{"id", 77},
                         {"method", "item/commandExecution/requestApproval"},
                         {"params", {{"threadId", "thr"}, {"turnId", "turn-9"}, {"itemId", "i1"}, {"command", "ls"}}}};
  const Json byClientId =
      okResult({{"data", {{{"id", "turn-9"},
                           {"status", "inProgress"},
                           {"items", {{{"type", "userMessage"}, {"clientId", messageText}}}}}}}});
  const Json finished =
      okResult({{"data", {{{"id", "turn-9"}, {"status", "completed"}, {"completedAt", 1'700'000'100}}}}});
  launch(test::fakeActions({answerTo("thread/queue/list", onlyQueued(messageText)),
                            Json{{"await", "thread/resume"}}, Json{{"json", approval}},
                            Json{{"reply", okResult({{"thread", {{"id", "thr"}}}})}},
                            answerTo("thread/queue/start", okResult(Json::object())),
                            answerTo("thread/turns/list", byClientId), Json{{"awaitId", 77}},
                            answerTo("thread/turns/list", finished)}));
  std::vector<ChatApproval> asked;
  StudioCLI::ApprovalHandler onApproval = [&asked](ChatApproval a) -> Task<bool> {
    asked.push_back(a);
    co_return true;
  };
  runWait(client->awaitQueuedTurn("q1", continuation(), resumeParams(), onApproval, {}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Run command?");
  // In order: the first poll, then the answer with the turn found by it.
  const Json messages = fake.messages();
  std::vector<std::string> order;
  for (const Json& m : messages) order.push_back(m.contains("method") ? m["method"].get<std::string>() : "answer");
  const std::vector<std::string> expected = {"thread/queue/list", "thread/resume",  "thread/queue/start",
                                             "thread/turns/list", "answer",         "thread/turns/list"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(messages[4]["result"]["decision"], "accept");
}

}  // namespace
}  // namespace hx
