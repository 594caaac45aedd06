// The broker's threads and server requests against the real Codex app-server
// with the mock model: the shared server started through the real shim, with
// the desktop app's side played by a second client of the shim; a private
// server; and another app-server on the same Codex home writing a thread the
// broker tails.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/shared_broker_peer.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Broker = HostCodexBroker;
using TransportPtr = std::shared_ptr<CodexRPCTransport>;

Json turnInput(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  item["text_elements"] = Json::array();
  return Json::array({item});
}

class HostCodexBrokerThreadsPeerTest : public test::SharedBrokerPeerTest {
 protected:
  const Broker::ThreadState* thread(const std::string& id) const {
    return broker->threads().find(id);
  }
  bool subscribed(const std::string& id) const {
    const auto* state = thread(id);
    return state != nullptr && state->subscribed;
  }
  // Releases held model answers until `done`: Codex may ask the model other
  // things besides the turn, so one release can come before the held request.
  bool releaseUntil(const std::function<bool()>& done, Seconds limit = Seconds(120)) {
    return loop.runUntil(
        [&] {
          model.release();
          return done();
        },
        limit);
  }
};

TEST_F(HostCodexBrokerThreadsPeerTest,
       RetainSubscribesOnTheSharedServerAndTheLastReleaseUnsubscribes) {
  // The desktop's first turn runs before the broker connects: a turn it
  // watched would make it follow the thread on the desktop's behalf.
  startSharedServerWithoutBroker();
  test::AppServerSession& desktop = openDesktop();
  const std::string workspace = home->workspace().string();
  const std::string threadID = desktop.startThread(workspace);
  model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
  desktop.runTurn(threadID, "Hi.");
  ASSERT_TRUE(connectBrokerTransport(true));

  broker->retainThread(threadID, workspace);
  ASSERT_TRUE(
      waitForEvent<Broker::SettingsUpdated>([&](const auto& e) { return e.threadID == threadID; }));
  const auto settings = eventsOf<Broker::SettingsUpdated>().back().settings;
  EXPECT_EQ(settings.model, "gpt-5.5");
  EXPECT_EQ(settings.cwd, workspace);
  EXPECT_EQ(settings.ownerKind, "ours");
  EXPECT_FALSE(settings.activeTurnID) << "no turn runs";
  EXPECT_TRUE(subscribed(threadID));
  EXPECT_EQ(thread(threadID)->ownerKind, "ours");

  // Retained twice, released once: still subscribed.
  broker->retainThread(threadID);
  broker->releaseThread(threadID);
  settle();
  EXPECT_TRUE(subscribed(threadID));
  broker->releaseThread(threadID);
  ASSERT_TRUE(loop.runUntil([&] { return !subscribed(threadID); }, Seconds(60)));

  // A thread whose turn is held open keeps its subscription after its last
  // release: the broker learnt the running turn when it subscribed.
  const std::string busy = desktop.startThread(workspace);
  startHeldTurn(desktop, busy, Json::array({{{"text", "Working."}}}));
  broker->retainThread(busy, workspace);
  // The server's own settings notice may come first; the subscription's
  // settings name the running turn.
  ASSERT_TRUE(waitForEvent<Broker::SettingsUpdated>(
      [&](const auto& e) { return e.threadID == busy && e.settings.activeTurnID; }));
  EXPECT_TRUE(thread(busy)->activeTurnID.has_value());
  EXPECT_TRUE(eventsOf<Broker::SettingsUpdated>().back().settings.activeTurnID.has_value());
  broker->releaseThread(busy);
  settle();
  EXPECT_TRUE(subscribed(busy));
}

TEST_F(HostCodexBrokerThreadsPeerTest, MonitoringAttachesTheDesktopsRunningThreadsOnly) {
  // Both turns start before the broker connects, so only monitoring can
  // find them.
  startSharedServerWithoutBroker();
  test::AppServerSession& desktop = openDesktop();
  const std::string workspace = home->workspace().string();
  const std::string idle = desktop.startThread(workspace);
  model.enqueue(Json::array({Json::array({{{"text", "Done."}}})}));
  desktop.runTurn(idle, "Hi.");
  const std::string running = desktop.startThread(workspace);
  startHeldTurn(desktop, running, Json::array({{{"text", "Working."}}}));
  ASSERT_TRUE(connectBrokerTransport(true));

  broker->setCatalogMonitoring(true);
  ASSERT_TRUE(waitForEvent<Broker::SettingsUpdated>(
      [&](const auto& e) { return e.threadID == running && e.settings.activeTurnID; }));
  EXPECT_TRUE(subscribed(running));
  EXPECT_EQ(thread(running)->ownerKind, "desktop");
  EXPECT_EQ(thread(running)->settings.ownerKind, "desktop");
  EXPECT_TRUE(thread(running)->activeTurnID.has_value());
  EXPECT_TRUE(brokerRetention(*broker).external().contains(running));
  settle();
  EXPECT_FALSE(subscribed(idle));
  EXPECT_FALSE(brokerRetention(*broker).external().contains(idle));
}

TEST_F(HostCodexBrokerThreadsPeerTest, OnAPrivateServerRetainSendsNoResume) {
  const TransportPtr transport = connectBrokerTransport(false);
  ASSERT_TRUE(transport);
  const RPCObject started = blockOn(
      loop, transport->call("thread/start", RPCObject(Json{{"cwd", home->workspace().string()}})));
  const std::string threadID = started.value.at("thread").at("id").get<std::string>();
  broker->retainThread(threadID, home->workspace().string());
  settle();
  EXPECT_EQ(thread(threadID), nullptr) << "a resume would have registered it";
  EXPECT_TRUE(eventsOf<Broker::SettingsUpdated>().empty());
}

// Another app-server on the same Codex home runs a thread; the broker's
// shared server is refused the thread and `writes` it.
class HostCodexBrokerTailingPeerTest : public HostCodexBrokerThreadsPeerTest {
 protected:
  // Retains a thread that the other server runs a held turn in (a
  // commentary and a command, then a final answer once released).
  test::AppServerSession& retainThreadOfAnotherServer() {
    test::AppServerSession& other = openOwnServer();
    const std::string workspace = home->workspace().string();
    threadID = other.startThread(workspace);
    model.enqueue(Json::array({Json::array({{{"text", "Ready."}}})}));
    other.runTurn(threadID, "Hi.");
    turnFrom = other.messages().size();
    startHeldTurn(other, threadID,
                  Json::array({{{"text", "Let me look around first."}, {"phase", "commentary"}},
                               {{"command", "ls"}}}));
    model.enqueue(
        Json::array({Json::array({{{"text", "The folder is tidy."}, {"phase", "final_answer"}}})}));
    broker->retainThread(threadID, workspace);
    EXPECT_TRUE(loop.runUntil(
        [&] { return thread(threadID) != nullptr && thread(threadID)->watcher; }, Seconds(60)))
        << "neither refused nor tailed";
    return other;
  }

  std::string threadID;
  std::size_t turnFrom = 0;
};

TEST_F(HostCodexBrokerTailingPeerTest,
       ResumeRefusedForTheActiveWriterTailsUntilTheBrokerSubscribes) {
  ASSERT_TRUE(connectBrokerTransport(true));
  test::AppServerSession& other = retainThreadOfAnotherServer();
  ASSERT_NE(thread(threadID), nullptr);
  EXPECT_FALSE(subscribed(threadID));
  EXPECT_EQ(thread(threadID)->ownerKind, "desktop");
  EXPECT_EQ(thread(threadID)->settings.ownerKind, "desktop");
  EXPECT_TRUE(eventsOf<Broker::SettingsUpdated>().empty());

  ASSERT_TRUE(releaseUntil([&] {
    return other
        .find([](const test::AppServerSession::Message& m) { return m.method == "turn/completed"; },
              turnFrom)
        .has_value();
  }));
  // Once the other server is gone the broker subscribes, which ends tailing.
  // Gone is when its writer lock on the thread is released, a moment after
  // its transport closed: a resume before that is refused again.
  other.transport().close();
  clients.clear();
  const StudioCodexCatalog catalog(home->home());
  ASSERT_TRUE(loop.runUntil([&] { return !catalog.isWriterLockHeld(threadID); }, Seconds(60)));
  broker->retainThread(threadID);
  ASSERT_TRUE(loop.runUntil([&] { return subscribed(threadID); }, Seconds(60)));
  EXPECT_FALSE(thread(threadID)->watcher);
  EXPECT_EQ(thread(threadID)->ownerKind, "ours");
}

TEST_F(HostCodexBrokerTailingPeerTest, TheTailedTurnReachesTheBrokersEvents) {
  ASSERT_TRUE(connectBrokerTransport(true));
  retainThreadOfAnotherServer();
  ASSERT_TRUE(releaseUntil([&] {
    for (const auto& e : eventsOf<Broker::TurnCompleted>()) {
      if (e.threadID == threadID) return true;
    }
    return false;
  }));
  std::vector<std::string> kinds;
  for (const Broker::Event& event : events) {
    if (std::holds_alternative<Broker::TurnStarted>(event)) kinds.push_back("turnStarted");
    if (std::holds_alternative<Broker::TraceUpdated>(event)) kinds.push_back("traceUpdated");
    if (std::holds_alternative<Broker::AssistantFinal>(event)) kinds.push_back("assistantFinal");
    if (std::holds_alternative<Broker::TurnCompleted>(event)) kinds.push_back("turnCompleted");
  }
  for (const char* kind : {"turnStarted", "traceUpdated", "assistantFinal", "turnCompleted"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
}

TEST_F(HostCodexBrokerThreadsPeerTest, RenameCutsTheTitleToSixtyCharacters) {
  ASSERT_TRUE(connectBrokerTransport(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string threadID = desktop.startThread(home->workspace().string());
  model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
  desktop.runTurn(threadID, "Hi.");

  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::vector<std::pair<std::string, std::string>> renames = {
      {"  " + std::string(70, 'r') + "\n", std::string(60, 'r')},
      {emoji, emoji},
  };
  for (const auto& [title, sent] : renames) {
    const std::size_t from = desktop.messages().size();
    std::optional<std::string> outcome;
    spawn(loop, "rename", [&, title = title]() -> Task<void> {
      try {
        co_await broker->renameThread(threadID, title);
        outcome = "ok";
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    });
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, Seconds(60)));
    EXPECT_EQ(outcome, "ok");
    ASSERT_TRUE(desktop.waitFor(
        [&](const test::AppServerSession::Message& m) { return m.method == "thread/name/updated"; },
        from))
        << "the other client hears of the new name";
    const Json& params =
        desktop
            .messages()[*desktop.find([&](const test::AppServerSession::Message&
                                              m) { return m.method == "thread/name/updated"; },
                                      from)]
            .params;
    EXPECT_EQ(params.value("threadId", ""), threadID);
    EXPECT_EQ(params.value("threadName", params.value("name", "")), sent) << params.dump();
  }
}

TEST_F(HostCodexBrokerThreadsPeerTest, ArchiveEndsAHeldTurnAndWithdrawsItsApprovals) {
  ASSERT_TRUE(connectBrokerTransport(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string workspace = home->workspace().string();
  const std::string threadID = desktop.startThread(workspace);
  model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
  desktop.runTurn(threadID, "Hi.");
  startHeldTurn(desktop, threadID, Json::array({{{"text", "Working."}}}));
  broker->retainThread(threadID, workspace);
  // The broker follows the desktop's turns: the held one is known once its
  // start or the subscription reached it.
  ASSERT_TRUE(loop.runUntil(
      [&] { return thread(threadID) != nullptr && subscribed(threadID) && thread(threadID)->activeTurnID; },
      Seconds(60)));
  const Uuid approval = Uuid::random();
  brokerApprovals(*broker).records().tryEmplace(approval,
                                                Broker::PendingApprovalRecord{.id = approval, .threadID = threadID});

  const std::size_t from = desktop.messages().size();
  std::optional<std::string> outcome;
  spawn(loop, "archive", [&]() -> Task<void> {
    try {
      co_await broker->archiveThread(threadID);
      outcome = "ok";
    } catch (const std::exception& error) {
      outcome = error.what();
    }
  });
  ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, Seconds(60)));
  EXPECT_EQ(outcome, "ok");
  // The interrupted turn's end may register the thread again until the
  // server's own archive notice removes it.
  EXPECT_TRUE(loop.runUntil([&] { return thread(threadID) == nullptr; }, Seconds(60)));
  EXPECT_FALSE(brokerRetention(*broker).isRetained(threadID));
  const auto closed = eventsOf<Broker::ApprovalClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].approvalID, approval);
  EXPECT_TRUE(desktop.waitFor(
      [&](const test::AppServerSession::Message& m) {
        return m.method == "thread/archived" && m.params.value("threadId", "") == threadID;
      },
      from))
      << "the thread ends archived";
  const Json archived = desktop.call("thread/list", Json{{"archived", true}});
  bool listed = false;
  for (const Json& entry : archived.value("data", Json::array()))
    listed |= entry.value("id", "") == threadID;
  EXPECT_TRUE(listed) << archived.dump();
}

TEST_F(HostCodexBrokerThreadsPeerTest, ServerRequestsOfAnUntrustedTurnWaitForTheUsersAnswer) {
  const TransportPtr transport = connectBrokerTransport(false);
  ASSERT_TRUE(transport);
  const std::string workspace = home->workspace().string();
  const auto startThread = [&](const std::string& sandbox) {
    const RPCObject started = blockOn(
        loop, transport->call("thread/start", RPCObject(Json{{"cwd", workspace},
                                                             {"approvalPolicy", "untrusted"},
                                                             {"sandbox", sandbox}})));
    return started.value.at("thread").at("id").get<std::string>();
  };
  const auto startTurn = [&](const std::string& threadID, const std::string& text) {
    blockOn(loop, transport->call("turn/start", RPCObject(Json{{"threadId", threadID},
                                                               {"input", turnInput(text)}})));
  };
  const auto nextApproval = [&](std::size_t count) -> std::optional<Broker::ApprovalRequested> {
    if (!loop.runUntil([&] { return eventsOf<Broker::ApprovalRequested>().size() >= count; },
                       Seconds(120))) {
      return std::nullopt;
    }
    return eventsOf<Broker::ApprovalRequested>()[count - 1];
  };

  // A command.
  const std::string commandThread = startThread("danger-full-access");
  model.enqueue(Json::array({Json::array({{{"command", "touch created-by-command.txt"}}}),
                             Json::array({{{"text", "Created the file."}}})}));
  startTurn(commandThread, "Create a file.");
  const auto command = nextApproval(1);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->threadID, commandThread);
  EXPECT_EQ(command->approval.kind, ChatApproval::Kind::commandExecution);
  EXPECT_EQ(command->approval.title, "Run command?");
  EXPECT_NE(command->approval.detail.find("touch created-by-command.txt"), std::string::npos)
      << command->approval.detail;
  EXPECT_NE(command->approval.detail.find("Folder: "), std::string::npos)
      << command->approval.detail;
  settle(Seconds(1));
  EXPECT_FALSE(fs::exists(home->workspace() / "created-by-command.txt"))
      << "nothing runs without the user";
  ASSERT_TRUE(broker->answerApproval(command->approval.id, "accept", true, std::nullopt));
  EXPECT_TRUE(loop.runUntil(
      [&] { return fs::exists(home->workspace() / "created-by-command.txt"); }, Seconds(60)));

  // A file change in a read-only sandbox.
  const std::string patchThread = startThread("read-only");
  model.enqueue(Json::array(
      {Json::array(
           {{{"patch", "*** Begin Patch\n*** Add File: notes.txt\n+first line\n*** End Patch"}}}),
       Json::array({{{"text", "Wrote notes.txt."}}})}));
  startTurn(patchThread, "Write some notes.");
  const auto patch = nextApproval(2);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->approval.kind, ChatApproval::Kind::fileChange);
  EXPECT_EQ(patch->approval.title, "Edit files?");
  EXPECT_EQ(patch->approval.detail, "Codex wants to edit files.");
  ASSERT_TRUE(broker->answerApproval(patch->approval.id, "accept", true, std::nullopt));
  EXPECT_TRUE(
      loop.runUntil([&] { return fs::exists(home->workspace() / "notes.txt"); }, Seconds(60)));

  // A question to the user.
  const std::string questionThread = startThread("danger-full-access");
  model.enqueue(Json::array(
      {Json::array(
           {{{"userInput",
              Json::array({{{"id", "colour"},
                            {"header", "Colour"},
                            {"question", "Which colour do you like?"},
                            {"options",
                             Json::array({{{"label", "Blue"}, {"description", "The sky"}},
                                          {{"label", "Green"}, {"description", "Grass"}}})}}})}}}),
       Json::array({{{"text", "Blue it is."}}})}));
  startTurn(questionThread, "Ask me which colour I like.");
  const auto question = nextApproval(3);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->approval.kind, ChatApproval::Kind::userInput);
  EXPECT_EQ(question->approval.title, "Your input");
  EXPECT_EQ(question->approval.detail, "Colour: Which colour do you like?");
  ASSERT_TRUE(question->approval.questions);
  ASSERT_EQ(question->approval.questions->size(), 1u);
  EXPECT_EQ(question->approval.questions->at(0).choices,
            (std::vector<std::string>{"Blue", "Green"}));
  ASSERT_TRUE(broker->answerApproval(question->approval.id, std::nullopt, true,
                                     std::map<std::string, std::string>{{"colour", "Blue"}}));
  // The answer reaches the model with the next request.
  EXPECT_TRUE(loop.runUntil([&] { return model.pending() == 0; }, Seconds(60)));
  const std::string asked = model.requests().dump();
  EXPECT_NE(asked.find("answers"), std::string::npos)
      << asked.substr(asked.size() > 3000 ? asked.size() - 3000 : 0);
  EXPECT_TRUE(brokerApprovals(*broker).records().empty());
}

// Two clients write one thread on the shared server: the desktop's message
// reaches the devices once, the broker's own never. Fed to the item handlers
// as the notification mapping feeds them.
TEST_F(HostCodexBrokerThreadsPeerTest, AnotherClientsMessageIsEchoedOnceOursNever) {
  const TransportPtr transport = connectBrokerTransport(true);
  ASSERT_TRUE(transport);
  test::AppServerSession& desktop = openDesktop();
  std::vector<std::pair<std::string, Json>> notifications;
  const auto forward = transport->onNotification;
  transport->onNotification = [&notifications, forward](const std::string& method, const RPCObject& params) {
    notifications.emplace_back(method, params.value);
    if (forward) forward(method, params);
  };
  const auto completedTurns = [&notifications] {
    return std::count_if(notifications.begin(), notifications.end(),
                         [](const auto& n) { return n.first == "turn/completed"; });
  };
  const std::string workspace = home->workspace().string();
  model.enqueue(Json::array({Json::array({{{"text", "Mine."}}}), Json::array({{{"text", "Theirs."}}})}));

  std::optional<Broker::SubmitOutcome> outcome;
  spawn(loop, "submit", [&]() -> Task<void> {
    outcome = co_await broker->submit(std::nullopt, workspace, turnInput("From the host."), Uuid::random(),
                                      std::nullopt, std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, Seconds(120)));
  const std::string threadID = outcome->threadID;
  // A room shows it: the broker keeps following it after its own turn.
  broker->retainThread(threadID, workspace);
  ASSERT_TRUE(loop.runUntil([&] { return completedTurns() == 1; }, Seconds(120)));

  desktop.call("thread/resume", Json{{"threadId", threadID}, {"excludeTurns", true}});
  desktop.call("turn/start", Json{{"threadId", threadID},
                                  {"input", turnInput("From the desktop.")},
                                  {"clientUserMessageId", Uuid::random().toString()}});
  ASSERT_TRUE(loop.runUntil([&] { return completedTurns() == 2; }, Seconds(120)));

  // The notification mapping hands the items to the broker as they come.
  EXPECT_TRUE(waitForEvent<Broker::TurnCompleted>([&](const auto& e) { return e.threadID == threadID; }));
  EXPECT_TRUE(loop.runUntil(
      [&] { return eventsOf<Broker::TurnCompleted>().size() >= 2; }, Seconds(60)));
  settle(Seconds(0.5));
  std::vector<std::string> echoed;
  for (const auto& e : eventsOf<Broker::UserMessage>()) echoed.push_back(e.text);
  EXPECT_EQ(echoed, std::vector<std::string>{"From the desktop."});
}

}  // namespace
}  // namespace hx
