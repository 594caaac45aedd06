// One message handed over to the queue of a thread that another real Codex
// app-server (the desktop app's part) holds, by the per-job client on the
// real app-server: the hand-over, the other one lets go, the wait takes the
// thread, starts the queued turn and follows it to its end.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_desktop_receipts.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Message = test::AppServerSession::Message;

Task<void> followToEnd(Task<void> wait, bool& done, std::exception_ptr& failure) {
  try {
    co_await std::move(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

class StudioCLIQueuePeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
  }
  void TearDown() override {
    if (client) client->close();
  }

  test::TempFolder folder;
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> client;
};

TEST_F(StudioCLIQueuePeerTest, HandOverThenTheWaitFollowsTheQueuedTurnToItsEnd) {
  const std::string workspace = home->workspace().string();
  auto connection = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                             test::terminalHelper().string(), workspace));
  test::AppServerSession desktop(loop, connection);
  blockOn(loop, connection->initialize());
  const std::string thread = desktop.startThread(workspace);
  model.enqueue(Json::array({Json::array({{{"text", "Ready."}}})}));
  desktop.runTurn(thread, "Hi.");
  ASSERT_TRUE(StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(thread));

  client = test::launchRealStudioCLI(loop, home->workspace());
  blockOn(loop, client->initialize());
  const auto receipts = std::make_shared<StudioDesktopReceipts>(folder.path() / "receipts.json");
  const StudioDesktopContinuation continuation{Uuid::random(), receipts};
  const Json input = Json::array({{{"type", "text"}, {"text", "Queued from the phone."}, {"text_elements", Json::array()}}});
  const StudioDesktopDelivery delivery =
      blockOn(loop, client->submitToServerQueue(continuation, thread, home->workspace(), input));
  const auto* submitted = std::get_if<StudioDesktopDelivery::Submitted>(&delivery.value);
  ASSERT_NE(submitted, nullptr) << delivery.message();
  EXPECT_TRUE(receipts->contains(continuation.messageID));

  // The desktop app quits.
  connection->close();
  ASSERT_TRUE(loop.runUntil(
      [&] { return !StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(thread); }, Seconds(60)));

  model.enqueue(Json::array({Json::array({{{"text", "Done from the queue."}}})}));
  RPCObject resume;
  resume.value["threadId"] = thread;
  bool done = false;
  std::exception_ptr failure;
  TaskHandle wait = spawn(
      loop, followToEnd(client->awaitQueuedTurn(submitted->queueID, continuation, resume, {}, {}), done, failure),
      "queued turn wait");
  // Virtual time moves from sleep to sleep; the requests run in real time.
  for (int step = 0; step < 100 && !done; ++step) {
    ASSERT_TRUE(loop.runUntil([&] { return done || loop.pendingTimers() > 0; }, Seconds(60)));
    if (!done) loop.advanceTo(*loop.nextDeadline());
  }
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);

  // The queued message ran as a turn of the thread, to its end.
  const RPCObject turns = blockOn(loop, client->call("thread/turns/list",
                                                     RPCObject(Json{{"threadId", thread},
                                                                    {"sortDirection", "desc"},
                                                                    {"limit", 1},
                                                                    {"itemsView", "summary"}})));
  const Json& newest = turns.value.at("data").at(0);
  EXPECT_EQ(newest.value("status", ""), "completed");
  EXPECT_NE(newest.dump().find("Queued from the phone."), std::string::npos);
}

}  // namespace
}  // namespace hx
