// The broker's queue and settings operations against the real Codex
// app-server (npm, pinned) with the mock model: device edits while a turn is
// held open, the listing's limit, the start of a waiting submission, and
// settings updates whose model the mock model is then asked with.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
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
using Message = test::AppServerSession::Message;
using Action = ChatQueueActionRequest::Action;

Json userText(const std::string& text) {
  return Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
}

// Whether the model was asked with a user message holding `text`.
bool modelWasAsked(test::MockModel& model, const std::string& text) {
  for (const Json& request : model.requests()) {
    if (request.value("input", Json::array()).dump().find(text) != std::string::npos) return true;
  }
  return false;
}

class BrokerQueuePeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    CodexFeatureProbe::forgetRemembered();
    session = test::AppServerSession::launch(loop, test::codexCli(), home->workspace().string(), &transport);
    Broker::Options options;
    options.writerLockChecker = [this](const std::string& threadID) {
      ++lockChecks;
      return realLockCheck && StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(threadID);
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    broker = Broker::create(loop, options);
    broker->onEvent = [this](Broker::Event event) {
      if (auto* queue = std::get_if<Broker::QueueUpdated>(&event)) queues.push_back(queue->items);
    };
    recorder = std::make_shared<test::RecordingRPCTransport>(transport);
    HostCodexBrokerTestAccess::setConnection(*broker, recorder);
  }
  void TearDown() override {
    if (broker) broker->stop();
  }

  // Starts a turn whose model answer stays open until model.release().
  std::string startHeldTurn(const std::string& thread) {
    model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Working on it."}}})}, {"hold", true}}}));
    const std::size_t from = session->messages().size();
    session->call("turn/start", Json{{"threadId", thread}, {"input", userText("Hold on.")}});
    EXPECT_TRUE(session->waitFor([](const Message& m) { return m.method == "turn/started"; }, from));
    EXPECT_TRUE(loop.runUntil([&] { return !model.requests().empty(); }, Seconds(60)));
    return thread;
  }

  // Runs a device's edit and gives the queue texts it reported.
  std::vector<std::string> edit(const std::string& thread, const ChatQueueActionRequest& request) {
    const std::size_t before = queues.size();
    blockOn(loop, broker->performQueueAction(thread, request));
    EXPECT_EQ(queues.size(), before + 1) << "one queueUpdated per edit";
    std::vector<std::string> texts;
    if (queues.size() > before) {
      for (const auto& item : queues.back()) texts.push_back(item.text);
    }
    return texts;
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<CodexRPCConnection> transport;
  std::unique_ptr<test::AppServerSession> session;
  std::shared_ptr<test::RecordingRPCTransport> recorder;
  std::shared_ptr<Broker> broker;
  std::vector<std::vector<ChatQueuedSubmissionItem>> queues;
  // The broker asks the Codex home's real writer locks (else: never held).
  bool realLockCheck = false;
  int lockChecks = 0;

  std::vector<std::string> methodsSent() const {
    std::vector<std::string> methods;
    for (const auto& call : recorder->calls) methods.push_back(call.method);
    return methods;
  }
};

TEST_F(BrokerQueuePeerTest, DeviceEditsWhileATurnIsHeld) {
  const std::string thread = startHeldTurn(session->startThread(home->workspace().string()));

  EXPECT_EQ(edit(thread, {.action = Action::add, .text = "  first \n"}), (std::vector<std::string>{"first"}));
  EXPECT_EQ(edit(thread, {.action = Action::add, .text = "second", .clientMessageID = "C-2"}),
            (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(queues.back().size(), 2u);
  EXPECT_EQ(queues.back()[1].clientMessageID, "C-2");
  const std::string firstID = queues.back()[0].id;
  const std::string secondID = queues.back()[1].id;

  EXPECT_EQ(edit(thread, {.action = Action::update, .submissionID = firstID, .text = "first, edited"}),
            (std::vector<std::string>{"first, edited", "second"}));
  EXPECT_EQ(edit(thread, {.action = Action::reorder, .orderedIDs = std::vector<std::string>{secondID, firstID}}),
            (std::vector<std::string>{"second", "first, edited"}));
  EXPECT_EQ(edit(thread, {.action = Action::remove, .submissionID = secondID}),
            (std::vector<std::string>{"first, edited"}));

  // Nothing to do: no call, no event.
  const std::size_t before = queues.size();
  blockOn(loop, broker->performQueueAction(thread, {.action = Action::add, .text = " \n "}));
  blockOn(loop, broker->performQueueAction(thread, {.action = Action::reorder, .orderedIDs = std::vector<std::string>{}}));
  EXPECT_EQ(queues.size(), before);

  // An update with an empty text is sent; the server decides on it.
  bool refused = false;
  try {
    blockOn(loop, broker->performQueueAction(thread, {.action = Action::update, .submissionID = firstID, .text = ""}));
  } catch (const StudioCLIError&) {
    refused = true;
  }
  EXPECT_EQ(queues.size(), before + (refused ? 0 : 1));

  // More than 50 waiting are reported as the first 50.
  for (int i = 0; i < 51; ++i) {
    session->call("thread/queue/add", Json{{"threadId", thread},
                                           {"input", userText("bulk " + std::to_string(i))},
                                           {"clientUserMessageId", Uuid::random().toString()}});
  }
  blockOn(loop, brokerQueue(*broker).refreshQueue(thread));
  ASSERT_EQ(queues.back().size(), 50u);
  EXPECT_EQ(queues.back()[0].id, firstID);

  // Once the held turn ends, the first waiting submission is started: by the
  // server or, when it leaves it, by the broker's fallback start.
  Broker::ThreadState& state = brokerThreads(*broker).state(thread);
  state.subscribed = true;
  model.release();
  ASSERT_TRUE(session->waitFor([](const Message& m) { return m.method == "turn/completed"; }));
  brokerQueue(*broker).scheduleFallbackQueueStart(thread);
  loop.advance(std::chrono::duration_cast<Seconds>(CodexSubmissionQueue::kFallbackQueueStartWait));
  EXPECT_TRUE(loop.runUntil([&] { return modelWasAsked(model, "first, edited") || modelWasAsked(model, "bulk 0"); },
                            Seconds(60)));
}

TEST_F(BrokerQueuePeerTest, SettingsUpdateReachesTheModel) {
  const std::string thread = session->startThread(home->workspace().string());
  brokerThreads(*broker).state(thread, home->workspace().string()).subscribed = true;
  const ChatThreadLiveSettings settings = blockOn(
      loop, broker->updateThreadSettings(thread, home->workspace().string(),
                                         {.model = "gpt-5.4", .effort = "high", .approval = "granular"}, std::nullopt));
  EXPECT_EQ(settings.model, "gpt-5.4");
  EXPECT_EQ(settings.effort, "high");
  ASSERT_EQ(methodsSent(), std::vector<std::string>{"thread/settings/update"});
  EXPECT_FALSE(recorder->calls[0].params.contains("approvalPolicy"));
  session->runTurn(thread, "Which model?");
  const Json requests = model.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().value("model", ""), "gpt-5.4");

  // A profile name goes as "permissions", an empty effort as a null
  // "reasoning_effort"; the server judges them.
  recorder->calls.clear();
  try {
    blockOn(loop, broker->updateThreadSettings(thread, home->workspace().string(),
                                               {.effort = "", .access = "reviewers", .collaborationMode = "plan"},
                                               std::nullopt));
  } catch (const StudioCLIError&) {
  }
  ASSERT_EQ(methodsSent(), std::vector<std::string>{"thread/settings/update"});
  const Json& sent = recorder->calls[0].params;
  EXPECT_EQ(sent["permissions"], "reviewers");
  EXPECT_FALSE(sent.contains("sandboxPolicy"));
  EXPECT_EQ(sent["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(sent["collaborationMode"]["settings"]["model"], "gpt-5.4");
  EXPECT_TRUE(sent["collaborationMode"]["settings"]["reasoning_effort"].is_null());
}

TEST_F(BrokerQueuePeerTest, SettingsOnAnUnsubscribedThreadResumeAndLetGo) {
  // A thread with a turn behind it, so that it has a rollout to resume from.
  const std::string thread = session->startThread(home->workspace().string());
  session->runTurn(thread, "Hello.");
  session->call("thread/unsubscribe", Json{{"threadId", thread}});
  const ChatThreadLiveSettings settings = blockOn(
      loop, broker->updateThreadSettings(thread, home->workspace().string(), {.model = "gpt-5.4"}, std::nullopt));
  EXPECT_EQ(settings.model, "gpt-5.4");
  // The temporary subscription is given back.
  EXPECT_TRUE(loop.runUntil([&] { return !broker->threads().find(thread)->subscribed; }, Seconds(60)));
  EXPECT_EQ(methodsSent(),
            (std::vector<std::string>{"thread/resume", "thread/settings/update", "thread/unsubscribe"}));

  // While a turn runs (as the turn notifications record it) the thread stays
  // subscribed.
  HostCodexBrokerTestAccess::beginTurn(*broker, thread, "running", std::nullopt);
  brokerThreads(*broker).state(thread).subscribed = false;
  recorder->calls.clear();
  blockOn(loop, broker->updateThreadSettings(thread, home->workspace().string(), {.effort = "low"}, std::nullopt));
  loop.advance(Seconds(0));
  EXPECT_TRUE(broker->threads().find(thread)->subscribed);
  EXPECT_EQ(methodsSent(), (std::vector<std::string>{"thread/resume", "thread/settings/update"}));
}

// A real turn's notifications fed to the item handlers the way the
// notification mapping feeds them.
TEST_F(BrokerQueuePeerTest, ARealTurnBecomesSegmentsMessagesAndOneMergedTrace) {
  std::vector<Broker::Event> events;
  broker->onEvent = [&events](Broker::Event event) { events.push_back(std::move(event)); };
  const std::string thread = session->startThread(home->workspace().string());
  model.enqueue(Json::array(
      {Json::array({{{"command", "ls"}}}),
       Json::array({{{"text", "Now the notes."}, {"phase", "commentary"}}, {{"patch", "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch\n"}}}),
       Json::array({{{"text", "All done."}, {"phase", "final_answer"}}})}));
  const std::size_t from = session->runTurn(thread, "Look around and write notes.");

  const auto timeOf = [&](const Json& params, const char* key) {
    const auto value = params.find(key);
    return value != params.end() && value->is_number_integer() ? value->get<std::int64_t>()
                                                               : brokerItems(*broker).nowMs();
  };
  std::optional<ChatTurnTrace> merged;
  for (std::size_t i = from; i < session->messages().size(); ++i) {
    const Message& m = session->messages()[i];
    const std::string turn = m.params.value("turnId", "");
    if (m.method == "item/started") {
      brokerItems(*broker).handleItemStarted(thread, turn, m.params["item"], timeOf(m.params, "startedAtMs"));
    } else if (m.method == "item/completed") {
      broker->flushDeltas(thread);
      brokerItems(*broker).handleItemCompleted(thread, turn, m.params["item"], std::nullopt,
                                               timeOf(m.params, "completedAtMs"));
    } else if (m.method == "turn/completed") {
      broker->flushDeltas(thread);
      merged =
          CodexItemStream::finalizeTurnTraces(brokerThreads(*broker).state(thread), m.params["turn"].value("id", ""),
                                              "completed", brokerItems(*broker).nowMs());
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> finals;
  std::vector<std::pair<std::int64_t, std::int64_t>> segments;  // (segment, sequence) as traces arrived
  for (const auto& event : events) {
    if (const auto* e = std::get_if<Broker::AssistantFinal>(&event)) finals.emplace_back(e->text, e->turnSequence);
    if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
      if (segments.empty() || segments.back() != std::pair{e->trace.segmentIndex, e->trace.turnSequence}) {
        segments.emplace_back(e->trace.segmentIndex, e->trace.turnSequence);
      }
    }
  }
  EXPECT_EQ(finals, (std::vector<std::pair<std::string, std::int64_t>>{{"Now the notes.", 2}, {"All done.", 4}}));
  EXPECT_EQ(segments, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 3}}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->segmentIndex, 0);
  EXPECT_EQ(merged->turnSequence, 1);
  std::set<ChatTraceStepKind> kinds;
  for (const auto& step : merged->steps) kinds.insert(step.kind);
  EXPECT_TRUE(kinds.contains(ChatTraceStepKind::commandExecution));
  EXPECT_TRUE(kinds.contains(ChatTraceStepKind::fileChange));
}

// The desktop app's part is played by a second app-server on the same Codex
// home, holding a turn of the thread (and so its writer lock).
class BrokerBridgePeerTest : public BrokerQueuePeerTest {
 protected:
  void SetUp() override {
    BrokerQueuePeerTest::SetUp();
    if (IsSkipped()) return;
    realLockCheck = true;
    desktop = test::AppServerSession::launch(loop, test::codexCli(), home->workspace().string());
    thread = desktop->startThread(home->workspace().string());
    model.enqueue(Json::array({Json::array({{{"text", "Ready."}}})}));
    desktop->runTurn(thread, "Hi.");
    model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Working on it."}}})}, {"hold", true}}}));
    const std::size_t from = desktop->messages().size();
    desktop->call("turn/start", Json{{"threadId", thread}, {"input", userText("Hold on.")}});
    EXPECT_TRUE(desktop->waitFor([](const Message& m) { return m.method == "turn/started"; }, from));
  }
  void TearDown() override {
    model.release();
    BrokerQueuePeerTest::TearDown();
  }

  // Hands a device's message to the desktop's queue through the broker.
  void handOff() {
    const Broker::SubmitOutcome outcome =
        blockOn(loop, brokerQueue(*broker).enqueueForDesktopWriter(recorder, thread, home->workspace().string(),
                                                                   userText("From the device."), messageID));
    EXPECT_FALSE(outcome.queued);
    ASSERT_EQ(broker->threads().find(thread)->queue.size(), 1u) << "the server did not queue it";
  }
  // Runs the takeover task's check after its wait (number `check`, from 0),
  // with its calls.
  void nextCheck(std::size_t check) {
    const int before = lockChecks;
    loop.advance(std::chrono::duration_cast<Seconds>(CodexSubmissionQueue::bridgeTakeoverWaits.at(check)));
    EXPECT_TRUE(loop.runUntil([&] { return lockChecks > before; }, Seconds(60))) << "no check " << check;
  }
  bool bridgedIDShown() const {
    for (const auto& items : queues) {
      for (const auto& item : items) {
        if (Unicode::lowercased(item.clientMessageID) == Unicode::lowercased(messageID.toString())) return true;
      }
    }
    return false;
  }

  std::unique_ptr<test::AppServerSession> desktop;
  std::string thread;
  Uuid messageID = Uuid::random();
};

TEST_F(BrokerBridgePeerTest, NothingIsStartedWhileTheDesktopHoldsTheThread) {
  handOff();
  for (std::size_t check = 0; check < 3; ++check) nextCheck(check);
  EXPECT_EQ(lockChecks, 3);
  loop.runUntil([&] { return !brokerQueue(*broker).isBridgeTakeoverPending(thread); }, Seconds(5));
  EXPECT_FALSE(brokerQueue(*broker).isBridgeTakeoverPending(thread));
  const auto sent = methodsSent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/resume"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/queue/start"), 0);
  EXPECT_FALSE(bridgedIDShown());
}

TEST_F(BrokerBridgePeerTest, TheHostTakesOverOnceTheDesktopLetsGo) {
  handOff();
  nextCheck(0);
  // The desktop app quits: its writer lock goes with its process.
  desktop->transport().close();
  ASSERT_TRUE(loop.runUntil(
      [&] { return !StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(thread); }, Seconds(60)));
  nextCheck(1);
  ASSERT_TRUE(loop.runUntil([&] { return modelWasAsked(model, "From the device."); }, Seconds(60)))
      << "the queued message never reached the model";
  const auto sent = methodsSent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/resume"), 1);
  ASSERT_EQ(recorder->paramsOf("thread/queue/start").size(), 1u);
  EXPECT_TRUE(broker->threads().find(thread)->subscribed);
  EXPECT_EQ(broker->threads().find(thread)->ownerKind, "ours");
  EXPECT_FALSE(bridgedIDShown());
}

}  // namespace
}  // namespace hx
