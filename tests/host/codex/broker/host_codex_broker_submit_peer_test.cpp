// Message submission against the real Codex app-server (npm, pinned) with
// the mock model: a new thread with requested settings, a followed thread
// whose turn is steered, ended, stale or idle, a thread this connection does
// not follow, and a thread another app-server on the same Codex home writes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/recording_rpc_transport.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using SessionMessage = test::AppServerSession::Message;

Json messageInput(const std::string& text) {
  return Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
}

// A model step that waits for MockModel::release() before it answers.
Json heldAnswer(const std::string& text) {
  return Json{{"items", Json::array({{{"text", text}}})}, {"hold", true}};
}

class BrokerSubmitPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    CodexFeatureProbe::forgetRemembered();
    session = launch(transport);
    Broker::Options options;
    options.writerLockChecker = [](const std::string& threadID) {
      return StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(threadID);
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    broker = Broker::create(loop, options);
    broker->onEvent = [this](Broker::Event event) { events.push_back(std::move(event)); };
    recorder = std::make_shared<test::RecordingRPCTransport>(transport);
    HostCodexBrokerTestAccess::setConnection(*broker, recorder);
  }
  void TearDown() override {
    model.release();
    if (broker) broker->stop();
  }

  // An app-server of its own in the workspace, on the same Codex home.
  std::unique_ptr<test::AppServerSession> launch(std::shared_ptr<CodexRPCConnection>& connection) {
    return test::AppServerSession::launch(loop, test::codexCli(), home->workspace().string(), &connection);
  }

  Broker::SubmitOutcome submit(std::optional<std::string> thread, const std::string& text,
                               std::optional<std::string> title = std::nullopt,
                               std::optional<CodexConfigEdit> edit = std::nullopt) {
    recorder->calls.clear();
    return blockOn(loop, broker->submit(std::move(thread), home->workspace().string(), messageInput(text),
                                        Uuid::random(), std::move(title), std::move(edit), std::nullopt));
  }

  std::vector<std::string> methodsSent() const {
    std::vector<std::string> methods;
    for (const auto& call : recorder->calls) methods.push_back(call.method);
    return methods;
  }
  // Whether the model was asked with a user message holding `text`.
  bool modelWasAsked(const std::string& text) {
    for (const Json& request : model.requests()) {
      if (request.value("input", Json::array()).dump().find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The turn id of the next "turn/started" from message `from` on.
  std::string nextStartedTurn(std::size_t from) {
    const auto isStart = [](const SessionMessage& m) { return m.method == "turn/started"; };
    EXPECT_TRUE(session->waitFor(isStart, from));
    const auto index = session->find(isStart, from);
    if (!index) return {};
    return session->messages()[*index].params["turn"].value("id", "");
  }
  bool turnCompleted(std::size_t from) {
    return session->waitFor([](const SessionMessage& m) { return m.method == "turn/completed"; }, from);
  }
  // What the turn notifications would have recorded: the turn is over.
  void turnEnded(const std::string& thread) {
    Broker::ThreadState& state = brokerThreads(*broker).state(thread);
    state.activeTurnID.reset();
    state.settings.activeTurnID.reset();
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<CodexRPCConnection> transport;
  std::unique_ptr<test::AppServerSession> session;
  std::shared_ptr<test::RecordingRPCTransport> recorder;
  std::shared_ptr<Broker> broker;
  std::vector<Broker::Event> events;
};

TEST_F(BrokerSubmitPeerTest, ANewThreadCarriesTheEditToTheModel) {
  model.enqueue(Json::array({Json::array({{{"text", "Here is the plan."}}})}));
  const std::size_t from = session->messages().size();
  const CodexConfigEdit edit{.model = "gpt-5.4",
                             .effort = "high",
                             .access = "workspace-write",
                             .approval = "on-request",
                             .collaborationMode = "Plan"};
  const Broker::SubmitOutcome outcome = submit(std::nullopt, "Plan the fix.", "  Fix the build\n", edit);

  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"thread/start", "thread/name/set", "turn/start"}));
  for (const auto& call : recorder->calls) {
    EXPECT_EQ(call.params.dump().find("granular"), std::string::npos) << call.method;
  }
  ASSERT_FALSE(outcome.threadID.empty());
  EXPECT_FALSE(outcome.queued);
  ASSERT_TRUE(outcome.turnID);
  EXPECT_EQ(*outcome.turnID, nextStartedTurn(from));
  ASSERT_TRUE(outcome.settings);
  EXPECT_EQ(outcome.settings->model, "gpt-5.4");
  EXPECT_TRUE(outcome.settings->isPlanMode());
  EXPECT_EQ(outcome.settings->ownerKind, "ours");
  ASSERT_TRUE(turnCompleted(from));

  const Json read = session->call("thread/read", Json{{"threadId", outcome.threadID}});
  EXPECT_EQ(read["thread"].value("name", ""), "Fix the build") << read.dump();
  const Json requests = model.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().value("model", ""), "gpt-5.4");
  EXPECT_TRUE(modelWasAsked("Plan the fix."));
}

TEST_F(BrokerSubmitPeerTest, AFollowedThreadIsSteeredOrGivenATurn) {
  // A first turn runs to its end; the broker still takes it for running, as
  // it would before the completion reaches it.
  model.enqueue(Json::array({Json::array({{{"text", "First."}}})}));
  std::size_t from = session->messages().size();
  const Broker::SubmitOutcome first = submit(std::nullopt, "One.");
  const std::string thread = first.threadID;
  ASSERT_TRUE(turnCompleted(from));
  ASSERT_EQ(broker->threads().find(thread)->activeTurnID, first.turnID);

  // A steer of the ended turn becomes a new turn in the same submission.
  model.enqueue(Json::array({heldAnswer("Second.")}));
  from = session->messages().size();
  const Broker::SubmitOutcome second = submit(thread, "Two.");
  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"turn/steer", "turn/start"}));
  ASSERT_TRUE(second.turnID);
  EXPECT_NE(second.turnID, first.turnID);
  EXPECT_EQ(*second.turnID, nextStartedTurn(from));
  EXPECT_EQ(broker->threads().find(thread)->activeTurnID, second.turnID);
  ASSERT_TRUE(loop.runUntil([&] { return modelWasAsked("Two."); }, Seconds(60)));

  // While that turn is held, a message naming a stale turn is re-read and
  // steered into the running one.
  Broker::ThreadState& state = brokerThreads(*broker).state(thread);
  state.activeTurnID = first.turnID;
  state.settings.activeTurnID = first.turnID;
  const Broker::SubmitOutcome third = submit(thread, "Three.");
  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"turn/steer", "thread/turns/list", "turn/steer"}));
  EXPECT_EQ(third.turnID, second.turnID);
  EXPECT_FALSE(third.queued);
  EXPECT_EQ(broker->threads().find(thread)->activeTurnID, second.turnID);

  // The next one steers the running turn at once.
  const Broker::SubmitOutcome fourth = submit(thread, "Four.");
  EXPECT_EQ(methodsSent(), std::vector<std::string>{"turn/steer"});
  EXPECT_EQ(fourth.turnID, second.turnID);
  // The steered texts reach the model in its next request of the turn.
  model.enqueue(Json::array({Json::array({{{"text", "Done."}}})}));
  model.release();
  ASSERT_TRUE(loop.runUntil([&] { return modelWasAsked("Three.") && modelWasAsked("Four."); }, Seconds(60)));
  ASSERT_TRUE(turnCompleted(from));

  // An idle followed thread gets a turn.
  turnEnded(thread);
  from = session->messages().size();
  const Broker::SubmitOutcome fifth = submit(thread, "Five.");
  EXPECT_EQ(methodsSent(), std::vector<std::string>{"turn/start"});
  ASSERT_TRUE(fifth.turnID);
  EXPECT_EQ(*fifth.turnID, nextStartedTurn(from));
  ASSERT_TRUE(loop.runUntil([&] { return modelWasAsked("Five."); }, Seconds(60)));
}

TEST_F(BrokerSubmitPeerTest, AThreadNotFollowedIsResumedFirst) {
  const std::string thread = session->startThread(home->workspace().string());
  session->runTurn(thread, "Hello.");
  session->call("thread/unsubscribe", Json{{"threadId", thread}});

  const std::size_t from = session->messages().size();
  const Broker::SubmitOutcome outcome = submit(thread, "Back again.");
  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"thread/resume", "thread/turns/list", "turn/start"}));
  ASSERT_TRUE(outcome.turnID);
  EXPECT_EQ(*outcome.turnID, nextStartedTurn(from));
  const Broker::ThreadState* state = broker->threads().find(thread);
  EXPECT_TRUE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_EQ(state->settings.model, "gpt-5.5") << "read from the resume";
  ASSERT_TRUE(loop.runUntil([&] { return modelWasAsked("Back again."); }, Seconds(60)));
}

// Another app-server on the same Codex home runs a held turn of the thread,
// as the Codex desktop app would: it holds the thread's writer lock.
TEST_F(BrokerSubmitPeerTest, AThreadAnotherAppServerWritesGetsTheMessageQueued) {
  std::shared_ptr<CodexRPCConnection> desktopConnection;
  std::unique_ptr<test::AppServerSession> desktop = launch(desktopConnection);
  const std::string thread = desktop->startThread(home->workspace().string());
  model.enqueue(Json::array({Json::array({{{"text", "Ready."}}})}));
  desktop->runTurn(thread, "Hi.");
  model.enqueue(Json::array({heldAnswer("Working on it.")}));
  const std::size_t from = desktop->messages().size();
  desktop->call("turn/start", Json{{"threadId", thread}, {"input", messageInput("Hold on.")}});
  ASSERT_TRUE(desktop->waitFor([](const SessionMessage& m) { return m.method == "turn/started"; }, from));

  const Broker::SubmitOutcome outcome = submit(thread, "From the device.");
  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"thread/resume", "thread/queue/add", "thread/queue/list"}));
  EXPECT_FALSE(outcome.queued);
  EXPECT_FALSE(outcome.turnID);
  const Broker::ThreadState* state = broker->threads().find(thread);
  EXPECT_FALSE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "desktop");
  EXPECT_EQ(state->queue.size(), 1u) << "the server did not queue it";
  EXPECT_TRUE(broker->visibleQueue(thread).empty()) << "the hand-off stays hidden";
  model.release();
  desktop->transport().close();
}

}  // namespace
}  // namespace hx
