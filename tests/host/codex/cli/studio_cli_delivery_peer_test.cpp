// Message delivery through the per-job client against the real Codex
// app-server (npm, pinned) with the mock model: a whole turn of a new named
// thread with approvals, a question and file changes; a thread that is gone;
// a thread another app-server holds; and an empty reasoning effort.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_desktop_receipts.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

std::string addFilePatch(const std::string& name, const std::string& line) {
  return "*** Begin Patch\n*** Add File: " + name + "\n+" + line + "\n*** End Patch";
}

class StudioCLIDeliveryPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    // A read-only sandbox makes Codex ask before the command and the file
    // changes; the delivery passes the home's policy on.
    home = std::make_unique<test::CodexHome>(model.port(),
                                             test::CodexHomeOptions{.approvalPolicy = "on-request", .sandbox = "read-only"});
    home->exportEnvironment();
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    CodexFeatureProbe::forgetRemembered();
  }

  // A delivery on a fresh client, run to its end.
  StudioCLIResult deliver(StudioCLI::Delivery delivery) {
    client = test::launchRealStudioCLI(loop, home->workspace());
    std::optional<StudioCLIResult> result;
    spawn(loop, "deliver", [&, delivery]() -> Task<void> { result = co_await client->deliverMessage(delivery); });
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, Seconds(180)));
    return result.value_or(StudioCLIResult{.text = "(no result)"});
  }
  StudioCLI::Delivery message(const std::string& text) {
    return StudioCLI::Delivery{.cwd = home->workspace(), .text = text, .channelName = "Halvix"};
  }

  test::TempFolder folder;
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> client;
};

TEST_F(StudioCLIDeliveryPeerTest, ANewNamedThreadFollowsItsTurnToTheFinalAnswer) {
  model.enqueue(Json::array(
      {Json::array({{{"text", "Let me look around first."}, {"phase", "commentary"}}, {{"command", "touch approved.txt"}}}),
       Json::array({{{"patch", addFilePatch("one.txt", "one")}}}),
       Json::array({{{"patch", addFilePatch("two.txt", "two")}}}),
       Json::array({{{"userInput",
                      Json::array({{{"id", "colour"},
                                    {"header", "Colour"},
                                    {"question", "Which colour?"},
                                    {"options", Json::array({{{"label", "Blue"}, {"description", "Sky"}},
                                                             {{"label", "Green"}, {"description", "Grass"}}})}}})}}}),
       Json::array({{{"text", "All done."}, {"phase", "final_answer"}}})}));

  std::vector<std::pair<std::string, std::string>> started;
  std::vector<std::int64_t> revisions;
  std::optional<StudioTurnPatch> lastPatch;
  std::vector<ChatApproval::Kind> approvals;
  std::vector<std::string> questions;
  StudioCLI::Delivery delivery = message("Please tidy up.");
  delivery.threadName = "Tidy-up";
  delivery.followCodex = true;
  delivery.clientMessageID = Uuid::random();
  delivery.onTurnStarted = [&](std::string thread, std::string turn) -> Task<void> {
    started.emplace_back(thread, turn);
    co_return;
  };
  delivery.onTurnChange = [&](std::string, std::string, StudioTurnPatch patch) -> Task<void> {
    revisions.push_back(patch.revision);
    lastPatch = patch;
    co_return;
  };
  delivery.onApproval = [&](ChatApproval approval) -> Task<bool> {
    approvals.push_back(approval.kind);
    co_return true;
  };
  delivery.onQuestions = [&](std::vector<StudioPendingQuestion> asked)
      -> Task<std::optional<std::map<std::string, std::string>>> {
    for (const auto& question : asked) questions.push_back(question.id);
    co_return std::map<std::string, std::string>{{"colour", "Blue"}};
  };

  const StudioCLIResult result = deliver(delivery);
  EXPECT_TRUE(result.success) << result.text;
  EXPECT_EQ(result.text, "All done.") << "the commentary is no reply";
  ASSERT_TRUE(result.thread && Uuid::parse(*result.thread));
  ASSERT_TRUE(result.turnID);
  EXPECT_FALSE(result.desktopBusy);
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{*result.thread, *result.turnID}}));
  EXPECT_FALSE(approvals.empty());
  EXPECT_EQ(approvals.front(), ChatApproval::Kind::commandExecution);
  EXPECT_EQ(questions, std::vector<std::string>{"colour"});

  // Each diff is a new revision, counted from 1; the newest is stored.
  ASSERT_GE(revisions.size(), 2u);
  for (std::size_t i = 0; i < revisions.size(); ++i) EXPECT_EQ(revisions[i], static_cast<std::int64_t>(i + 1));
  EXPECT_NE(lastPatch->text.find("two.txt"), std::string::npos);
  EXPECT_EQ(StudioTurnPatch::load(Folders::forCurrentUser().data, *result.thread, *result.turnID), lastPatch);

  // The thread got its name.
  const RPCObject read =
      blockOn(loop, client->call("thread/read", RPCObject(Json{{"threadId", *result.thread}, {"includeTurns", false}})));
  EXPECT_EQ(read.value["thread"].value("name", ""), "Tidy-up") << read.value.dump();
}

TEST_F(StudioCLIDeliveryPeerTest, AThreadThatIsGoneStartsAgainUnlessItContinuesAnotherClientsChat) {
  const std::string gone = Uuid::random().toString();
  StudioCLI::Delivery delivery = message("Hello again.");
  delivery.threadID = gone;
  delivery.threadName = "Fresh start";
  const StudioCLIResult fresh = deliver(delivery);
  EXPECT_TRUE(fresh.success) << fresh.text;
  ASSERT_TRUE(fresh.thread);
  EXPECT_NE(*fresh.thread, gone);

  const auto receipts = std::make_shared<StudioDesktopReceipts>(folder.path() / "receipts.json");
  delivery.desktopContinuation = StudioDesktopContinuation{Uuid::random(), receipts};
  const StudioCLIResult missing = deliver(delivery);
  EXPECT_EQ(missing.text, "Chat not found. Refresh.");
  EXPECT_TRUE(missing.desktopBusy);
  EXPECT_FALSE(missing.success);
}

TEST_F(StudioCLIDeliveryPeerTest, AThreadAnotherAppServerRunsIsReportedBusy) {
  auto connection = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                             test::terminalHelper().string(),
                                                             home->workspace().string()));
  test::AppServerSession other(loop, connection);
  blockOn(loop, connection->initialize());
  const std::string thread = other.startThread(home->workspace().string());
  model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Working."}}})}, {"hold", true}}}));
  const std::size_t asked = model.requests().size();
  other.call("turn/start", Json{{"threadId", thread},
                                {"input", Json::array({{{"type", "text"}, {"text", "Go."}, {"text_elements", Json::array()}}})}});
  ASSERT_TRUE(loop.runUntil([&] { return model.requests().size() > asked; }, Seconds(60)));

  const auto receipts = std::make_shared<StudioDesktopReceipts>(folder.path() / "receipts.json");
  for (const bool continuing : {false, true}) {
    SCOPED_TRACE(continuing ? "continuing" : "plain");
    StudioCLI::Delivery delivery = message("Me too.");
    delivery.threadID = thread;
    if (continuing) delivery.desktopContinuation = StudioDesktopContinuation{Uuid::random(), receipts};
    const StudioCLIResult result = deliver(delivery);
    EXPECT_EQ(result.text, "Wait for this turn to finish.");
    EXPECT_TRUE(result.desktopBusy);
    EXPECT_EQ(result.thread, thread);
    EXPECT_FALSE(result.turnID);
  }
  model.release();
  connection->close();
}

TEST_F(StudioCLIDeliveryPeerTest, AnEmptyEffortIsLeftOutOfTheTurn) {
  StudioCLI::Delivery delivery = message("Quick one.");
  delivery.model = "gpt-5.5";
  delivery.effort = "";
  const StudioCLIResult result = deliver(delivery);
  EXPECT_TRUE(result.success) << result.text;
  EXPECT_EQ(result.text, "OK");

  // Codex refuses the empty effort the delivery leaves out.
  bool refused = false;
  try {
    blockOn(loop, client->call("turn/start",
                               RPCObject(Json{{"threadId", *result.thread},
                                              {"input", Json::array({{{"type", "text"},
                                                                      {"text", "Again."},
                                                                      {"text_elements", Json::array()}}})},
                                              {"effort", ""}})));
  } catch (const StudioCLIError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace hx
