// The broker's notification mapping against the real Codex app-server (npm,
// pinned) with the mock model: the recorded turn scenarios run live, on a
// private server and on the shared one; another client of the shared server
// starting, renaming, archiving and running threads and answering approvals;
// settings, goal and queue edits; and a model that keeps failing. (0.169.0
// sends no "thread/compacted", hooks, reviews, reroutes or tool progress:
// those are checked in host_codex_broker_notifications_test.)

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/shared/codex_shared_server_paths.h"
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
using Message = test::AppServerSession::Message;

Json scenarioUserInput(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  item["text_elements"] = Json::array();
  return Json::array({item});
}

const std::string scenarioAddNotes = "*** Begin Patch\n*** Add File: notes.txt\n+first line\n+second line\n*** End Patch";
const std::string scenarioChangeNotes =
    "*** Begin Patch\n*** Update File: notes.txt\n@@\n first line\n-second line\n+second line, changed\n*** End Patch";

// The scenarios of tests/data/codex/items (tests/support/codex/record_items.mjs),
// with what the broker must make of each.
struct Scenario {
  std::string name;
  std::string prompt;
  Json steps;
  Json thread = Json::object();
  // How a prompt is answered: a decision id, or the answers to questions.
  std::optional<std::string> decision;
  std::optional<std::map<std::string, std::string>> answers;
  // The turn's timeline in turn-sequence order: "steps" for a trace
  // segment, "commentary" and "final" for messages.
  std::vector<std::string> timeline;
  std::string finalText;
  bool streamsReasoning = false;
  bool changesFiles = false;
};

std::vector<Scenario> recordedScenarios() {
  const Json untrusted = {{"approvalPolicy", "untrusted"}, {"sandbox", "danger-full-access"}};
  const Json question = Json::array({{{"id", "colour"},
                                      {"header", "Colour"},
                                      {"question", "Which colour do you like?"},
                                      {"options", Json::array({{{"label", "Blue"}, {"description", "Sky"}},
                                                               {{"label", "Green"}, {"description", "Grass"}}})}}});
  return {
      {.name = "agent-message",
       .prompt = "Say hello.",
       .steps = Json::array({Json::array({{{"reasoning", "Greeting the user."}, {"detail", "The user wants a greeting."}},
                                          {{"text", "Hello! How can I help?"}}})}),
       .timeline = {"steps", "final"},
       .finalText = "Hello! How can I help?",
       .streamsReasoning = true},
      {.name = "commentary-and-final",
       .prompt = "Look around, then answer.",
       .steps = Json::array({Json::array({{{"text", "Let me check the folder first."}, {"phase", "commentary"}},
                                          {{"command", "ls"}}}),
                             Json::array({{{"text", "The folder is empty."}, {"phase", "final_answer"}}})}),
       .timeline = {"commentary", "steps", "final"},
       .finalText = "The folder is empty."},
      {.name = "command-execution",
       .prompt = "Print a greeting from the shell.",
       .steps = Json::array({Json::array({{{"command", "printf 'hello\\nworld\\n'"}}}),
                             Json::array({{{"text", "The command printed two lines."}}})}),
       .timeline = {"steps", "final"},
       .finalText = "The command printed two lines."},
      {.name = "command-failed",
       .prompt = "Run a failing command.",
       .steps = Json::array({Json::array({{{"command", "ls /no/such/folder"}}}),
                             Json::array({{{"text", "The folder does not exist."}}})}),
       .timeline = {"steps", "final"},
       .finalText = "The folder does not exist."},
      {.name = "command-approval",
       .prompt = "Create a file with the shell.",
       .steps = Json::array({Json::array({{{"command", "touch created-by-command.txt"}}}),
                             Json::array({{{"text", "Created the file."}}})}),
       .thread = untrusted,
       .decision = "accept",
       .timeline = {"steps", "final"},
       .finalText = "Created the file."},
      {.name = "command-declined",
       .prompt = "Remove a file with the shell.",
       .steps = Json::array({Json::array({{{"command", "rm -f missing.txt"}}}),
                             Json::array({{{"text", "You declined, so nothing was removed."}}})}),
       .thread = untrusted,
       .decision = "decline",
       .timeline = {"steps", "final"},
       .finalText = "You declined, so nothing was removed."},
      {.name = "file-change",
       .prompt = "Write some notes, then change them.",
       .steps = Json::array({Json::array({{{"patch", scenarioAddNotes}}}), Json::array({{{"patch", scenarioChangeNotes}}}),
                             Json::array({{{"text", "Wrote and updated notes.txt."}}})}),
       .timeline = {"steps", "final"},
       .finalText = "Wrote and updated notes.txt.",
       .changesFiles = true},
      {.name = "file-change-approval",
       .prompt = "Write some notes.",
       .steps = Json::array({Json::array({{{"patch", scenarioAddNotes}}}), Json::array({{{"text", "Wrote notes.txt."}}})}),
       .thread = {{"approvalPolicy", "untrusted"}, {"sandbox", "read-only"}},
       .decision = "accept",
       .timeline = {"steps", "final"},
       .finalText = "Wrote notes.txt.",
       .changesFiles = true},
      {.name = "web-search",
       .prompt = "Search the web.",
       .steps = Json::array({Json::array({{{"webSearch", "halvix release notes"}}, {{"text", "Here is what I found."}}})}),
       .timeline = {"steps", "final"},
       .finalText = "Here is what I found."},
      {.name = "user-input",
       .prompt = "Ask me which colour I like.",
       .steps = Json::array({Json::array({{{"userInput", question}}}), Json::array({{{"text", "Blue it is."}}})}),
       .answers = std::map<std::string, std::string>{{"colour", "Blue"}},
       // A question is no step: only the prompt shows it.
       .timeline = {"final"},
       .finalText = "Blue it is."},
  };
}

class HostCodexBrokerNotificationsPeerTest : public test::SharedBrokerPeerTest {
 protected:
  void SetUp() override {
    test::SharedBrokerPeerTest::SetUp();
    if (IsSkipped()) return;
    // Questions to the user are a feature the scenarios need.
    std::ofstream(home->home() / "config.toml", std::ios::app) << "default_mode_request_user_input = true\n";
  }

  // The broker's own connection (the shared server through the real shim,
  // else a private one), reading no rollout files: every event comes from
  // the server's notifications.
  TransportPtr connectReadingNoRollouts(bool shared) {
    Broker::Options options;
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    return connectBrokerTransport(shared, std::move(options));
  }

  Json call(const TransportPtr& transport, const std::string& method, const Json& params) {
    return blockOn(loop, transport->call(method, RPCObject(params))).value;
  }
  std::string startThread(const TransportPtr& transport, Json extra = Json::object()) {
    extra["cwd"] = home->workspace().string();
    return call(transport, "thread/start", extra).at("thread").at("id").get<std::string>();
  }

  bool turnCompleted(const std::string& threadID, std::size_t from) const {
    for (const auto& e : eventsOf<Broker::TurnCompleted>(from)) {
      if (e.threadID == threadID) return true;
    }
    return false;
  }
  // Runs a turn through `transport` until the broker reports its end,
  // answering the broker's prompts as the scenario says. Gives the index of
  // the turn's first event.
  std::size_t runTurn(const TransportPtr& transport, const std::string& threadID, const std::string& prompt,
                      const Scenario* scenario = nullptr) {
    const std::size_t from = events.size();
    call(transport, "turn/start", Json{{"threadId", threadID}, {"input", scenarioUserInput(prompt)}});
    std::size_t answered = 0;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          const auto prompts = eventsOf<Broker::ApprovalRequested>(from);
          for (; answered < prompts.size(); ++answered) {
            const bool accepts = scenario && (scenario->answers || scenario->decision == "accept");
            broker->answerApproval(prompts[answered].approval.id, scenario ? scenario->decision : std::nullopt,
                                   accepts, scenario ? scenario->answers : std::nullopt);
          }
          return turnCompleted(threadID, from);
        },
        Seconds(120)))
        << "no turnCompleted for " << prompt;
    return from;
  }

  // Checks what the broker made of one turn of `threadID` from event `from`.
  void checkTurn(const Scenario& scenario, const std::string& threadID, std::size_t from) {
    std::optional<std::size_t> completedAt;
    std::string turnID;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (const auto* e = std::get_if<Broker::TurnCompleted>(&events[i]); e && e->threadID == threadID) {
        completedAt = i;
        turnID = e->turnID;
        EXPECT_EQ(e->status, "completed");
        ASSERT_TRUE(e->settings);
        EXPECT_FALSE(e->settings->activeTurnID) << "the settings no longer name the turn";
        break;
      }
    }
    ASSERT_TRUE(completedAt);
    // The merged trace comes just before the end.
    std::optional<std::size_t> mergedAt;
    for (std::size_t i = *completedAt; i-- > from;) {
      if (std::holds_alternative<Broker::ApprovalClosed>(events[i])) continue;
      if (std::holds_alternative<Broker::TraceUpdated>(events[i])) mergedAt = i;
      break;
    }

    std::map<std::int64_t, std::string> timeline;
    std::int64_t lastSeq = 0;
    std::map<std::string, std::string> streamed;  // final message text per item
    bool reasoningStreamed = false;
    std::vector<std::int64_t> revisions;
    bool usageSeen = false;
    std::vector<Broker::AssistantFinal> finals;
    for (std::size_t i = from; i < events.size(); ++i) {
      const Broker::Event& event = events[i];
      if (const auto* e = std::get_if<Broker::StreamDelta>(&event); e && e->threadID == threadID) {
        if (e->payload.turnID != turnID) continue;
        EXPECT_LT(i, *completedAt) << "a delta after the turn's end";
        EXPECT_GT(e->payload.seq, lastSeq) << "seq grows within a turn";
        lastSeq = e->payload.seq;
        if (e->payload.target == ChatStreamDeltaPayload::Target::finalMessage) streamed[e->payload.itemID] += e->payload.delta;
        if (e->payload.target == ChatStreamDeltaPayload::Target::reasoningSummary) reasoningStreamed = true;
      } else if (const auto* e = std::get_if<Broker::TraceUpdated>(&event); e && e->threadID == threadID) {
        if (e->trace.turnID == turnID && i != mergedAt) timeline[e->trace.turnSequence] = "steps";
      } else if (const auto* e = std::get_if<Broker::AssistantFinal>(&event); e && e->threadID == threadID) {
        timeline[e->turnSequence] = e->isCommentary ? "commentary" : "final";
        finals.push_back(*e);
      } else if (const auto* e = std::get_if<Broker::Changes>(&event); e && e->threadID == threadID) {
        revisions.push_back(e->patch.revision);
      } else if (const auto* e = std::get_if<Broker::SettingsUpdated>(&event); e && e->threadID == threadID) {
        usageSeen |= e->settings.contextTokensUsed.has_value() && e->settings.modelContextWindow.has_value();
      }
    }
    std::vector<std::string> order;
    for (const auto& [seq, what] : timeline) order.push_back(what);
    EXPECT_EQ(order, scenario.timeline);
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals.back().text, scenario.finalText);
    EXPECT_FALSE(finals.back().isCommentary);
    EXPECT_EQ(streamed[finals.back().itemID], scenario.finalText) << "the answer's deltas make its final text";
    EXPECT_EQ(reasoningStreamed, scenario.streamsReasoning);
    if (scenario.changesFiles) {
      ASSERT_FALSE(revisions.empty());
      for (std::size_t i = 0; i < revisions.size(); ++i) EXPECT_EQ(revisions[i], static_cast<std::int64_t>(i) + 1);
    } else {
      EXPECT_TRUE(revisions.empty());
    }
    EXPECT_TRUE(usageSeen) << "token usage reaches the settings";
    EXPECT_TRUE(brokerApprovals(*broker).records().empty());
  }

  // Every recorded scenario as a live turn of a thread of the broker's own
  // connection, started as a submission would be, then a turn of no one's
  // submission.
  void runRecordedScenarios(bool shared) {
    const TransportPtr transport = connectReadingNoRollouts(shared);
    ASSERT_TRUE(transport);
    for (const Scenario& scenario : recordedScenarios()) {
      SCOPED_TRACE(scenario.name);
      const std::string threadID = startThread(transport, scenario.thread);
      model.enqueue(scenario.steps);
      const Uuid clientID = Uuid::random();
      Broker::ThreadState& state = brokerThreads(*broker).state(threadID, home->workspace().string());
      state.pendingClientMessageID = clientID;
      state.rememberSubmittedClientID(clientID);
      const std::size_t from = runTurn(transport, threadID, scenario.prompt, &scenario);
      const auto started = eventsOf<Broker::TurnStarted>(from);
      ASSERT_FALSE(started.empty());
      EXPECT_EQ(started[0].clientMessageID, clientID);
      checkTurn(scenario, threadID, from);

      const std::size_t next = runTurn(transport, threadID, "Thanks.");
      const auto nextStarted = eventsOf<Broker::TurnStarted>(next);
      ASSERT_FALSE(nextStarted.empty());
      EXPECT_FALSE(nextStarted[0].clientMessageID) << "the next turn is no submission of ours";
    }
  }

};

TEST_F(HostCodexBrokerNotificationsPeerTest, RecordedScenariosOnAPrivateServer) { runRecordedScenarios(false); }

TEST_F(HostCodexBrokerNotificationsPeerTest, RecordedScenariosOnTheSharedServer) { runRecordedScenarios(true); }

TEST_F(HostCodexBrokerNotificationsPeerTest, AnotherClientsThreadsReachTheBrokerOnTheSharedServer) {
  ASSERT_TRUE(connectReadingNoRollouts(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string workspace = home->workspace().string();

  std::size_t from = events.size();
  const std::string threadID = desktop.startThread(workspace);
  EXPECT_TRUE(waitForEvent<Broker::ThreadStarted>([&](const auto& e) { return e.threadID == threadID; }, from));
  EXPECT_EQ(eventsOf<Broker::ThreadStarted>(from).at(0).cwd.value_or(""), fs::canonical(workspace).string());

  model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
  desktop.runTurn(threadID, "Hi.");
  from = events.size();
  desktop.call("thread/name/set", Json{{"threadId", threadID}, {"name", "  Tidy   the\nnotes  "}});
  EXPECT_TRUE(waitForEvent<Broker::ThreadRenamed>(
      [&](const auto& e) { return e.threadID == threadID && e.title == "Tidy the notes"; }, from));

  from = events.size();
  desktop.call("thread/archive", Json{{"threadId", threadID}});
  EXPECT_TRUE(waitForEvent<Broker::ThreadRemoved>([&](const auto& e) { return e.threadID == threadID; }, from));
  EXPECT_EQ(broker->threads().find(threadID), nullptr);

  from = events.size();
  desktop.call("thread/unarchive", Json{{"threadId", threadID}});
  EXPECT_TRUE(waitForEvent<Broker::CatalogChanged>([](const auto&) { return true; }, from));
}

TEST_F(HostCodexBrokerNotificationsPeerTest, ARunningThreadOfAnotherClientIsFollowedAndItsAnswerClosesThePrompt) {
  ASSERT_TRUE(connectReadingNoRollouts(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string threadID =
      desktop.startThread(home->workspace().string(), Json{{"approvalPolicy", "untrusted"}, {"sandbox", "danger-full-access"}});
  model.enqueue(Json::array({Json::array({{{"command", "touch approved-elsewhere.txt"}}}),
                             Json::array({{{"text", "Created it."}}})}));
  const std::size_t from = events.size();
  const std::size_t desktopFrom = desktop.messages().size();
  desktop.call("turn/start", Json{{"threadId", threadID}, {"input", scenarioUserInput("Create a file.")}});

  // Its run status makes the broker follow the thread.
  EXPECT_TRUE(waitForEvent<Broker::ThreadStatusChanged>(
      [&](const auto& e) { return e.threadID == threadID && e.isRunning; }, from));
  EXPECT_TRUE(loop.runUntil(
      [&] {
        const auto* state = broker->threads().find(threadID);
        return state != nullptr && state->subscribed;
      },
      Seconds(60)));
  EXPECT_TRUE(brokerRetention(*broker).external().contains(threadID));

  // The prompt reaches both; the desktop's answer withdraws the broker's.
  ASSERT_TRUE(waitForEvent<Broker::ApprovalRequested>([&](const auto& e) { return e.threadID == threadID; }, from));
  const Uuid approvalID = eventsOf<Broker::ApprovalRequested>(from).at(0).approval.id;
  ASSERT_TRUE(desktop.waitFor([](const Message& m) { return m.requestId.has_value(); }, desktopFrom));
  const Message request = desktop.messages()[*desktop.find([](const Message& m) { return m.requestId.has_value(); },
                                                           desktopFrom)];
  desktop.transport().respond(RPCValue{*request.requestId}, RPCObject(Json{{"decision", "accept"}}));
  EXPECT_TRUE(waitForEvent<Broker::ApprovalClosed>([&](const auto& e) { return e.approvalID == approvalID; }, from));
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(approvalID));
  EXPECT_TRUE(waitForEvent<Broker::TurnCompleted>([&](const auto& e) { return e.threadID == threadID; }, from));
  EXPECT_TRUE(fs::exists(home->workspace() / "approved-elsewhere.txt"));
}

TEST_F(HostCodexBrokerNotificationsPeerTest, EditsOfAThreadOnTheServerReachItsSettingsAndQueue) {
  const TransportPtr transport = connectReadingNoRollouts(false);
  ASSERT_TRUE(transport);
  const std::string threadID = startThread(transport);
  model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
  runTurn(transport, threadID, "Hi.");
  const auto settingsAfter = [&](const std::function<bool(const ChatThreadLiveSettings&)>& match, std::size_t from) {
    return waitForEvent<Broker::SettingsUpdated>(
        [&](const auto& e) { return e.threadID == threadID && match(e.settings); }, from, Seconds(60));
  };

  std::size_t from = events.size();
  call(transport, "thread/settings/update", Json{{"threadId", threadID}, {"model", "gpt-5.4"}});
  EXPECT_TRUE(settingsAfter([](const auto& s) { return s.model == "gpt-5.4"; }, from));

  from = events.size();
  model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Working."}}})}, {"hold", true}}}));
  call(transport, "turn/start", Json{{"threadId", threadID}, {"input", scenarioUserInput("Hold on.")}});
  ASSERT_TRUE(waitForEvent<Broker::TurnStarted>([&](const auto& e) { return e.threadID == threadID; }, from));
  call(transport, "thread/queue/add",
       Json{{"threadId", threadID}, {"input", scenarioUserInput("Afterwards.")}, {"clientUserMessageId", Uuid::random().toString()}});
  EXPECT_TRUE(waitForEvent<Broker::QueueUpdated>(
      [&](const auto& e) { return e.threadID == threadID && e.items.size() == 1 && e.items[0].text == "Afterwards."; },
      from, Seconds(60)));
  EXPECT_TRUE(loop.runUntil(
      [&] {
        model.release();
        return eventsOf<Broker::TurnCompleted>(from).size() >= 2;
      },
      Seconds(120)))
      << "the held turn and the queued one end";

  // Last: a goal may start a turn of its own.
  from = events.size();
  call(transport, "thread/goal/set", Json{{"threadId", threadID}, {"objective", "Ship the notes"}});
  EXPECT_TRUE(settingsAfter([](const auto& s) { return s.goalText == "Ship the notes" && s.goalStatus; }, from));
  from = events.size();
  call(transport, "thread/goal/clear", Json{{"threadId", threadID}});
  EXPECT_TRUE(settingsAfter([](const auto& s) { return !s.goalText && !s.goalStatus; }, from));
}

TEST_F(HostCodexBrokerNotificationsPeerTest, AModelFailureIsOneNoticeAfterTheRetries) {
  // One retry of a dropped stream: Codex announces it, then gives up.
  const fs::path config = home->home() / "config.toml";
  std::stringstream text;
  text << std::ifstream(config).rdbuf();
  std::string toml = text.str();
  toml.replace(toml.find("stream_max_retries = 0"), 22, "stream_max_retries = 1");
  std::ofstream(config) << toml;

  const TransportPtr transport = connectReadingNoRollouts(false);
  ASSERT_TRUE(transport);
  const std::string threadID = startThread(transport);
  Json failures = Json::array();
  for (int i = 0; i < 4; ++i) failures.push_back(Json{{"fail", "The model is overloaded."}, {"status", 500}});
  model.enqueue(failures);
  const std::size_t from = runTurn(transport, threadID, "Hi.");
  const auto completed = eventsOf<Broker::TurnCompleted>(from);
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed[0].status, "failed");
  std::vector<std::string> notices;
  for (const auto& e : eventsOf<Broker::Notice>(from)) {
    if (e.threadID == threadID) notices.push_back(e.text);
  }
  ASSERT_EQ(notices.size(), 1u) << "the retry is no news";
  EXPECT_EQ(notices[0].rfind("Codex error: ", 0), 0u) << notices[0];
  EXPECT_EQ(notices[0].find("Reconnecting"), std::string::npos) << notices[0];
  EXPECT_GT(notices[0].size(), std::string("Codex error: ").size());
}

}  // namespace
}  // namespace hx
