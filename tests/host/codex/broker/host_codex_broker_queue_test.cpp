// The broker's mirror of the server-side queue and its settings updates,
// against a scripted transport on virtual time: listings and hidden hand-offs,
// the takeover checks and the fallback start with their timing, and the
// requests a settings edit makes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/host/codex/support/scripted_broker.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using Call = test::FakeRPCTransport::Call;

Json queued(const std::string& id, const std::optional<std::string>& client, const std::string& text) {
  Json item = {{"id", id}, {"input", {{{"type", "text"}, {"text", text}}}}};
  if (client) item["clientUserMessageId"] = *client;
  return item;
}

const Uuid bridgedUuid = *Uuid::parse("0A0B0C0D-1111-4222-8333-444455556666");

class HostCodexBrokerQueueTest : public test::ScriptedBrokerTest {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [this](const std::string&) {
      checks.push_back(toSeconds(loop.now() - ManualEventLoop::kStart));
      return lockHeld.empty() ? false : lockHeld[std::min(checks.size(), lockHeld.size()) - 1];
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    makeBroker(std::move(options));
  }

  void list(const std::vector<Json>& items) {
    Json data = Json::array();
    for (const Json& item : items) data.push_back(item);
    answer({{"data", data}});
  }

  std::vector<std::vector<ChatQueuedSubmissionItem>> queueEvents() const {
    std::vector<std::vector<ChatQueuedSubmissionItem>> out;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<Broker::QueueUpdated>(&event)) out.push_back(e->items);
    }
    return out;
  }
  std::vector<ChatThreadLiveSettings> settingsEvents() const {
    std::vector<ChatThreadLiveSettings> out;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<Broker::SettingsUpdated>(&event)) out.push_back(e->settings);
    }
    return out;
  }

  // A message handed to another writer, as the submission path hands it.
  void handOff() {
    answer(Json::object());
    list({queued("q1", bridgedUuid.toString(), "mine"), queued("q0", "C-OTHER", "theirs")});
    const Broker::SubmitOutcome outcome =
        blockOn(loop, brokerQueue(*broker).enqueueForDesktopWriter(transport, "thr", "/w", Json::array(), bridgedUuid));
    EXPECT_FALSE(outcome.queued);
    EXPECT_FALSE(outcome.turnID);
    ASSERT_TRUE(outcome.settings);
    EXPECT_EQ(outcome.settings->ownerKind, "desktop");
  }

  // Answers of the writer-lock checks in order (the last one repeats), and
  // when they were asked (seconds of virtual time).
  std::vector<bool> lockHeld;
  std::vector<double> checks;
};

TEST_F(HostCodexBrokerQueueTest, ListingReadsItemsAndForgetsBridgedIdsThatLeft) {
  Broker::ThreadState& state = brokerThreads(*broker).state("thr");
  state.bridgedClientMessageIDs = {"b-1", "b-2"};
  list({queued("q1", "B-1", "hidden"), queued("q2", std::nullopt, "no client id"), Json{{"input", "no id"}},
        Json{{"id", 5}}, queued("q3", "c-3", "shown")});
  blockOn(loop, brokerQueue(*broker).refreshQueue("thr"));
  EXPECT_EQ(transport->calls.at(0).params, (Json{{"threadId", "thr"}, {"limit", 50}}));
  const std::vector<ChatQueuedSubmissionItem> visible = {{"q2", "", "no client id"}, {"q3", "c-3", "shown"}};
  ASSERT_EQ(queueEvents().size(), 1u);
  EXPECT_EQ(queueEvents()[0], visible);
  EXPECT_EQ(broker->threads().find("thr")->queue.size(), 3u);
  EXPECT_EQ(broker->threads().find("thr")->bridgedClientMessageIDs, (std::set<std::string>{"b-1"}));

  // A failed listing keeps the queue and says nothing.
  fail(-32000, "busy");
  blockOn(loop, brokerQueue(*broker).refreshQueue("thr"));
  EXPECT_EQ(queueEvents().size(), 1u);
  EXPECT_EQ(broker->threads().find("thr")->queue.size(), 3u);
}

TEST_F(HostCodexBrokerQueueTest, EnqueueingRecordsTheOwnerAndReportsQueued) {
  struct Case {
    const char* name;
    bool subscribedBefore;
    std::string ownerKind;
    bool subscribedAfter;
  };
  const Case cases[] = {
      {"ours, followed", true, "ours", true},
      {"desktop, followed", true, "desktop", false},
      {"ours, not followed", false, "ours", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    brokerThreads(*broker).state("thr").subscribed = c.subscribedBefore;
    const Uuid id = Uuid::random();
    answer(Json::object());
    list({queued("q1", id.toString(), "later")});
    const auto outcome = blockOn(loop, brokerQueue(*broker).enqueueSubmission(
                                           transport, "thr", "/w", Json::array({{{"type", "text"}}}), id, c.ownerKind));
    EXPECT_TRUE(outcome.queued);
    const Broker::ThreadState* state = broker->threads().find("thr");
    EXPECT_EQ(state->subscribed, c.subscribedAfter);
    EXPECT_EQ(state->ownerKind, c.ownerKind);
    EXPECT_EQ(state->settings.ownerKind, c.ownerKind);
    EXPECT_TRUE(state->submittedClientIDs.contains(id));
    EXPECT_EQ(transport->calls.back().method, "thread/queue/list");
    EXPECT_EQ(transport->calls[transport->calls.size() - 2].params["clientUserMessageId"], id.toString());
  }

  // A refused add changes nothing.
  broker->stop();
  HostCodexBrokerTestAccess::setConnection(*broker, transport);
  events.clear();
  fail(-32600, "no");
  EXPECT_THROW(blockOn(loop, brokerQueue(*broker).enqueueSubmission(transport, "new", "/w", Json::array(),
                                                                    Uuid::random(), "ours")),
               StudioCLIError);
  EXPECT_EQ(broker->threads().find("new"), nullptr);
  EXPECT_TRUE(events.empty());
}

TEST_F(HostCodexBrokerQueueTest, DeviceEditsWithoutWhatTheyNeedMakeNoCall) {
  using Action = ChatQueueActionRequest::Action;
  const ChatQueueActionRequest ignored[] = {
      {.action = Action::add, .text = " \n\t "},
      {.action = Action::add},
      {.action = Action::update, .text = "x"},
      {.action = Action::remove},
      {.action = Action::reorder, .orderedIDs = std::vector<std::string>{}},
      {.action = Action::reorder},
  };
  for (const auto& request : ignored) blockOn(loop, broker->performQueueAction("thr", request));
  EXPECT_TRUE(transport->calls.empty());
  EXPECT_TRUE(events.empty());

  // An update's text goes as typed, even empty; an add's trimmed, with a new
  // id when the device gave none.
  answer(Json::object());
  list({});
  blockOn(loop, broker->performQueueAction("thr", {.action = Action::update, .submissionID = "q1", .text = ""}));
  EXPECT_EQ(transport->calls[0].params,
            (Json{{"threadId", "thr"},
                  {"queuedSubmissionId", "q1"},
                  {"input", {{{"type", "text"}, {"text", ""}, {"text_elements", Json::array()}}}}}));
  answer(Json::object());
  list({});
  blockOn(loop, broker->performQueueAction("thr", {.action = Action::add, .text = "  hi \n"}));
  EXPECT_EQ(transport->calls[2].params["input"][0]["text"], "hi");
  EXPECT_TRUE(Uuid::parse(transport->calls[2].params["clientUserMessageId"].get<std::string>()));
  EXPECT_EQ(queueEvents().size(), 2u);

  // A failed edit is thrown and the queue not re-read.
  fail(-32000, "gone");
  const ChatQueueActionRequest removal{.action = Action::remove, .submissionID = "q9"};
  EXPECT_THROW(blockOn(loop, broker->performQueueAction("thr", removal)), StudioCLIError);
  EXPECT_EQ(methods().back(), "thread/queue/delete");
}

TEST_F(HostCodexBrokerQueueTest, BridgedHandOffStaysHiddenAndIsNotStartedWhileTheLockIsHeld) {
  lockHeld = {true};
  handOff();
  ASSERT_EQ(queueEvents().size(), 1u);
  EXPECT_EQ(queueEvents()[0], (std::vector<ChatQueuedSubmissionItem>{{"q0", "C-OTHER", "theirs"}}));
  for (int check = 0; check < 3; ++check) list({queued("q1", bridgedUuid.toString(), "mine")});
  loop.advance(Seconds(10));
  EXPECT_EQ(checks, (std::vector<double>{0.6, 1.6, 3.1}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/queue/add", "thread/queue/list", "thread/queue/list",
                                                 "thread/queue/list", "thread/queue/list"}));
  for (const auto& items : queueEvents()) {
    for (const auto& item : items) EXPECT_NE(item.id, "q1");
  }
}

TEST_F(HostCodexBrokerQueueTest, BridgeTakeoverResumesAndStartsTheFirstOnceTheLockIsGone) {
  lockHeld = {true, false};
  handOff();
  list({queued("q1", bridgedUuid.toString(), "mine")});  // first check
  list({queued("q0", "C-OTHER", "theirs"), queued("q1", bridgedUuid.toString(), "mine")});  // second check
  list({queued("q0", "C-OTHER", "theirs"), queued("q1", bridgedUuid.toString(), "mine")});  // the takeover's
  answer({{"thread", {{"id", "thr"}, {"model", "gpt-5.5"}}}});                             // resume
  answer(Json::object());                                                                   // start
  loop.advance(Seconds(10));
  // The takeover checks the lock once more before resuming.
  EXPECT_EQ(checks, (std::vector<double>{0.6, 1.6, 1.6}));
  const std::vector<std::string> expected = {"thread/queue/add",  "thread/queue/list", "thread/queue/list",
                                             "thread/queue/list", "thread/queue/list", "thread/resume",
                                             "thread/queue/start"};
  ASSERT_EQ(methods(), expected);
  EXPECT_EQ(transport->calls[5].params, (Json{{"threadId", "thr"}, {"excludeTurns", true}}));
  EXPECT_EQ(transport->calls[6].params, (Json{{"threadId", "thr"}, {"queuedSubmissionId", "q0"}}));
  const Broker::ThreadState* state = broker->threads().find("thr");
  EXPECT_TRUE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_EQ(settingsEvents().back().model, "gpt-5.5");
  EXPECT_EQ(settingsEvents().back().ownerKind, "ours");
}

TEST_F(HostCodexBrokerQueueTest, FallbackStartChecksTheThreadAfterItsWait) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> during;  // what happens in the 1.5 s
    bool starts;
  };
  const Case cases[] = {
      {"idle and followed", [](Broker&) {}, true},
      {"a turn started", [](Broker& b) { HostCodexBrokerTestAccess::beginTurn(b, "thr", "turn-2", std::nullopt); },
       false},
      {"unsubscribed meanwhile", [](Broker& b) { brokerThreads(b).state("thr").subscribed = false; }, false},
      {"queue emptied", [](Broker& b) { brokerThreads(b).state("thr").queue.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Broker::ThreadState& state = brokerThreads(*broker).state("thr");
    state.subscribed = true;
    state.queue = {{"q7", "", "next"}, {"q8", "", "after"}};
    answer(Json::object());
    brokerQueue(*broker).scheduleFallbackQueueStart("thr");
    loop.advance(Seconds(1.4));
    c.during(*broker);
    EXPECT_TRUE(transport->calls.empty());
    loop.advance(Seconds(0.1));
    if (c.starts) {
      ASSERT_EQ(transport->calls.size(), 1u);
      EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"queuedSubmissionId", "q7"}}));
    } else {
      EXPECT_TRUE(transport->calls.empty());
      transport->answers.clear();
    }
  }
}

TEST_F(HostCodexBrokerQueueTest, AWriterTurnTakeoverWaitsAndRechecks) {
  Broker::ThreadState& state = brokerThreads(*broker).state("thr");
  state.ownerKind = "desktop";
  list({queued("q1", "c", "x")});
  answer({{"thread", {{"id", "thr"}}}});
  answer(Json::object());
  bool done = false;
  TaskHandle task = spawn(loop, "takeover", [&]() -> Task<void> {
    co_await brokerQueue(*broker).takeOverQueue(
        "thr", std::chrono::duration_cast<Seconds>(CodexSubmissionQueue::kWriterTurnTakeoverWait));
    done = true;
  });
  loop.advance(Seconds(1.1));
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/queue/list"}));
  loop.advance(Seconds(0.1));
  EXPECT_TRUE(done);
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/queue/list", "thread/resume", "thread/queue/start"}));
}

// --- Settings -------------------------------------------------------------

TEST_F(HostCodexBrokerQueueTest, SettingsRequestMembers) {
  struct Case {
    const char* name;
    CodexConfigEdit edit;
    std::optional<std::string> threadModel;
    std::optional<std::string> threadEffort;
    std::optional<std::string> defaultModel;
    Json members;  // besides "threadId"
  };
  const Json workspaceWrite = *CodexAnswerReaders::sandboxPolicy("workspace-write", "/w");
  const auto plan = [](const std::string& model, const Json& effort) {
    return Json{{"mode", "plan"},
                {"settings", {{"model", model}, {"reasoning_effort", effort}, {"developer_instructions", nullptr}}}};
  };
  const Case cases[] = {
      {"granular is never sent", {.approval = "granular"}, {}, {}, {}, Json::object()},
      {"other capitalisation is", {.approval = "Granular"}, {}, {}, {}, {{"approvalPolicy", "Granular"}}},
      {"sandbox as a policy", {.access = "workspace-write"}, {}, {}, {}, {{"sandboxPolicy", workspaceWrite}}},
      {"profile as permissions", {.access = "locked-down"}, {}, {}, {}, {{"permissions", "locked-down"}}},
      {"empty texts are not given", {.model = "", .effort = "", .access = "", .approval = ""}, {}, {}, {},
       Json::object()},
      {"plan with the edit's model and effort", {.model = "m1", .effort = "high", .collaborationMode = "PLAN"}, {}, {},
       {}, {{"model", "m1"}, {"effort", "high"}, {"collaborationMode", plan("m1", "high")}}},
      {"plan from the thread's settings", {.collaborationMode = "plan"}, "m2", "low", {},
       {{"collaborationMode", plan("m2", "low")}}},
      {"an empty effort is null", {.effort = "", .collaborationMode = "plan"}, "m2", "low", {},
       {{"collaborationMode", plan("m2", nullptr)}}},
      {"the default model last", {.collaborationMode = "Default"}, {}, {}, "m3",
       {{"collaborationMode",
         {{"mode", "default"},
          {"settings", {{"model", "m3"}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}}}}}}},
      {"no model anywhere: no mode", {.collaborationMode = "plan"}, {}, {}, {}, Json::object()},
      {"an empty edit model wins", {.model = "", .collaborationMode = "plan"}, "m2", {}, "m3", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Broker::ThreadState& state = brokerThreads(*broker).state("thr", "/w");
    state.subscribed = true;
    state.settings.model = c.threadModel;
    state.settings.effort = c.threadEffort;
    answer(Json::object());
    const ChatThreadLiveSettings settings =
        blockOn(loop, broker->updateThreadSettings("thr", "/w", c.edit, c.defaultModel));
    ASSERT_EQ(methods(), (std::vector<std::string>{"thread/settings/update"}));
    Json expected = {{"threadId", "thr"}};
    expected.update(c.members);
    EXPECT_EQ(transport->calls[0].params, expected);
    // The edit is in the stored settings whatever was sent.
    if (c.edit.collaborationMode) {
      EXPECT_TRUE(settings.collaborationMode.has_value());
    }
    EXPECT_EQ(broker->liveSettings("thr"), settings);
  }
}

TEST_F(HostCodexBrokerQueueTest, SettingsAnswerIsReadFromThreadSettingsOrWhole) {
  for (const Json& answerJson : {Json{{"threadSettings", {{"model", "from-object"}}}, {"model", "top"}},
                                 Json{{"model", "from-object"}}}) {
    reset();
    brokerThreads(*broker).state("thr", "/w").subscribed = true;
    answer(answerJson);
    const auto settings = blockOn(loop, broker->updateThreadSettings("thr", "/w", {.effort = "high"}, std::nullopt));
    EXPECT_EQ(settings.model, "from-object");
    EXPECT_EQ(settings.effort, "high");
    EXPECT_EQ(settingsEvents(), (std::vector<ChatThreadLiveSettings>{settings}));
  }
}

TEST_F(HostCodexBrokerQueueTest, SettingsOnAnUnfollowedThreadResumeAndLetGo) {
  struct Case {
    const char* name;
    bool resumeFails;
    bool updateFails;
    bool turnRuns;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"let go after the update", false, false, false,
       {"thread/resume", "thread/settings/update", "thread/unsubscribe"}},
      {"kept while a turn runs", false, false, true, {"thread/resume", "thread/settings/update"}},
      {"let go after a failed update", false, true, false,
       {"thread/resume", "thread/settings/update", "thread/unsubscribe"}},
      {"nothing to let go when both fail", true, true, false, {"thread/resume", "thread/settings/update"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.resumeFails) {
      fail(-32600, "no rollout");
    } else {
      transport->answers.push_back([this, turnRuns = c.turnRuns](const Call&) {
        if (turnRuns) HostCodexBrokerTestAccess::beginTurn(*broker, "thr", "turn-1", std::nullopt);
        return Json{{"thread", {{"id", "thr"}, {"model", "resumed"}}}};
      });
    }
    if (c.updateFails) {
      fail(-32602, "bad effort");
    } else {
      answer(Json::object());
    }
    answer(Json::object());  // unsubscribe
    bool threw = false;
    try {
      blockOn(loop, broker->updateThreadSettings("thr", "/w", {.effort = "high"}, std::nullopt));
    } catch (const StudioCLIError& error) {
      threw = true;
      EXPECT_EQ(error.code(), -32602);
    }
    EXPECT_EQ(threw, c.updateFails);
    loop.advance(Seconds(0));
    EXPECT_EQ(methods(), c.calls);
    transport->answers.clear();
  }
}

}  // namespace
}  // namespace hx
