// Message submission against a scripted transport: the requests of a new
// thread and its first turn, and every way a message to an existing thread
// recovers when Codex refuses a step.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/host/codex/support/scripted_broker.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using SubmitCall = test::FakeRPCTransport::Call;

const Uuid submitMessageID = *Uuid::parse("5B9F0C1E-2222-4333-8444-555566667777");
const Json submitInput = Json::array({{{"type", "text"}, {"text", "hi"}, {"text_elements", Json::array()}}});

// Codex's refusals, in the words of the app-server where it is known.
const std::string mismatchText = "expected active turn id `t-1` but found `t-2`";
const std::string noActiveTurnText = "no active turn to steer";
const std::string notSteerableText = "active turn is not steerable";
const std::string activeWriterText = "thread thr already has an active writer";
const std::string alreadyActiveText = "thread already has an active turn in progress";

// One scripted answer: a result, or a refusal; `before` runs first (what
// arrives from the server while the request is out).
struct SubmitReply {
  std::optional<Json> result;
  std::int64_t code = -32600;
  std::string message;
  std::function<void()> before;
};
SubmitReply answered(Json result = Json::object()) { return {.result = std::move(result)}; }
SubmitReply refused(const std::string& message, std::int64_t code = -32600) { return {.code = code, .message = message}; }
SubmitReply running(const std::string& turnID) {
  return answered({{"data", {{{"id", turnID}, {"status", "inProgress"}}}}});
}
SubmitReply noneRunning() { return answered({{"data", {{{"id", "t-0"}, {"status", "completed"}}}}}); }
SubmitReply turnAnswer(const std::string& turnID) { return answered({{"turn", {{"id", turnID}}}}); }
SubmitReply resumedAnswer() { return answered({{"thread", {{"id", "thr"}}}, {"model", "gpt-5.5"}}); }
// "thread/queue/add" and the listing after it.
std::vector<SubmitReply> queuedReplies() {
  return {answered(), answered({{"data", {{{"id", "q1"}, {"clientUserMessageId", submitMessageID.toString()}}}}})};
}

std::vector<SubmitReply> operator+(std::vector<SubmitReply> a, const std::vector<SubmitReply>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class HostCodexBrokerSubmitTest : public test::ScriptedBrokerTest {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [](const std::string&) { return true; };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.transportFactory = [this]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
      co_return transport;
    };
    makeBroker(std::move(options));
  }

  void script(const std::vector<SubmitReply>& replies) {
    for (const SubmitReply& reply : replies) {
      transport->answers.push_back([reply](const SubmitCall&) -> Json {
        if (reply.before) reply.before();
        if (reply.result) return *reply.result;
        throw StudioCLIError(reply.code, reply.message);
      });
    }
  }

  Broker::SubmitOutcome submitTo(std::optional<std::string> thread, std::optional<std::string> title = std::nullopt,
                                 std::optional<CodexConfigEdit> edit = std::nullopt,
                                 std::optional<std::string> defaultModel = std::nullopt) {
    return blockOn(loop, broker->submit(std::move(thread), "/w", submitInput, submitMessageID, std::move(title),
                                        std::move(edit), std::move(defaultModel)));
  }
};

// --- A new thread -------------------------------------------------------------------

TEST_F(HostCodexBrokerSubmitTest, ANewThreadIsStartedNamedRecordedAndGivenItsFirstTurn) {
  script({answered({{"thread", {{"id", "new-1"}, {"cwd", "/w"}}}, {"model", "gpt-5.5"}, {"approvalPolicy", "never"}}),
          answered(), turnAnswer("t-1")});
  const CodexConfigEdit edit{.model = "gpt-5.4",
                             .effort = "high",
                             .access = "workspace-write",
                             .approval = "on-request",
                             .collaborationMode = "Plan"};
  const Broker::SubmitOutcome outcome = submitTo(std::nullopt, "  Fix the build \n", edit);

  ASSERT_EQ(methods(), (std::vector<std::string>{"thread/start", "thread/name/set", "turn/start"}));
  EXPECT_EQ(transport->calls[0].params, (Json{{"cwd", "/w"},
                                              {"threadSource", "user"},
                                              {"model", "gpt-5.4"},
                                              {"approvalPolicy", "on-request"},
                                              {"sandbox", "workspace-write"}}));
  EXPECT_EQ(transport->calls[1].params, (Json{{"threadId", "new-1"}, {"name", "Fix the build"}}));
  const Json sandbox = {{"type", "workspaceWrite"},
                        {"writableRoots", {"/w"}},
                        {"networkAccess", false},
                        {"excludeTmpdirEnvVar", false},
                        {"excludeSlashTmp", false}};
  const Json mode = {{"mode", "plan"},
                     {"settings", {{"model", "gpt-5.4"}, {"reasoning_effort", "high"}, {"developer_instructions", nullptr}}}};
  EXPECT_EQ(transport->calls[2].params, (Json{{"threadId", "new-1"},
                                              {"input", submitInput},
                                              {"clientUserMessageId", "5B9F0C1E-2222-4333-8444-555566667777"},
                                              {"model", "gpt-5.4"},
                                              {"effort", "high"},
                                              {"approvalPolicy", "on-request"},
                                              {"sandboxPolicy", sandbox},
                                              {"collaborationMode", mode}}));

  EXPECT_EQ(outcome.threadID, "new-1");
  EXPECT_EQ(outcome.turnID, "t-1");
  EXPECT_FALSE(outcome.queued);
  EXPECT_FALSE(outcome.forkedFrom);
  ASSERT_TRUE(outcome.settings);
  EXPECT_EQ(outcome.settings->model, "gpt-5.4");
  EXPECT_EQ(outcome.settings->approvalPolicy, "on-request");
  EXPECT_EQ(outcome.settings->sandboxMode, "workspace-write");
  EXPECT_EQ(outcome.settings->collaborationMode, "plan");
  EXPECT_EQ(outcome.settings->ownerKind, "ours");
  EXPECT_EQ(outcome.settings->activeTurnID, "t-1");

  const Broker::ThreadState* state = broker->threads().find("new-1");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_EQ(state->cwd, "/w");
  EXPECT_EQ(state->pendingClientMessageID, submitMessageID) << "left for the turn-started notification";
  EXPECT_TRUE(state->submittedClientIDs.contains(submitMessageID));
  ASSERT_EQ(events.size(), 2u);
  const auto* recorded = std::get_if<Broker::SettingsUpdated>(&events[0]);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->threadID, "new-1");
  EXPECT_EQ(recorded->settings.model, "gpt-5.4");
  const auto* started = std::get_if<Broker::TurnStarted>(&events[1]);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->turnID, "t-1");
  EXPECT_EQ(started->clientMessageID, submitMessageID);
}

TEST_F(HostCodexBrokerSubmitTest, FirstTurnMembersFollowTheEditElseTheStartedThread) {
  const Json readOnly = {{"type", "readOnly"}, {"networkAccess", false}};
  struct Case {
    const char* name;
    std::optional<CodexConfigEdit> edit;
    Json startAnswer;  // besides "thread"
    std::optional<std::string> defaultModel;
    Json threadStartExtras;
    Json firstTurnExtras;  // besides threadId, input and clientUserMessageId
  };
  const Case cases[] = {
      {"no edit: the started thread's settings", std::nullopt,
       {{"model", "gpt-5.5"}, {"reasoningEffort", "low"}, {"sandbox", {{"type", "readOnly"}}}}, "gpt-x",
       Json::object(), {{"model", "gpt-5.5"}, {"effort", "low"}, {"sandboxPolicy", readOnly}}},
      {"granular is sent nowhere", CodexConfigEdit{.approval = "granular"}, {{"approvalPolicy", "never"}},
       std::nullopt, Json::object(), Json::object()},
      {"Granular in other capitals is sent as it is", CodexConfigEdit{.approval = "Granular"}, Json::object(),
       std::nullopt, {{"approvalPolicy", "Granular"}}, {{"approvalPolicy", "Granular"}}},
      {"a permission profile goes to the thread only", CodexConfigEdit{.access = "reviewers"},
       {{"sandbox", {{"type", "readOnly"}}}}, std::nullopt, {{"permissions", "reviewers"}}, Json::object()},
      {"an access alias is made canonical", CodexConfigEdit{.access = ":read-only"}, Json::object(), std::nullopt,
       {{"sandbox", "read-only"}}, {{"sandboxPolicy", readOnly}}},
      {"plan in capitals with the thread's model, no effort: null", CodexConfigEdit{.collaborationMode = "PLAN"},
       {{"model", "gpt-5.5"}}, "gpt-x", Json::object(),
       {{"model", "gpt-5.5"},
        {"collaborationMode",
         {{"mode", "plan"},
          {"settings", {{"model", "gpt-5.5"}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}}}}}}},
      {"another mode with only the default model", CodexConfigEdit{.collaborationMode = "pair"}, Json::object(),
       "gpt-x", Json::object(),
       {{"collaborationMode",
         {{"mode", "default"},
          {"settings", {{"model", "gpt-x"}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}}}}}}},
      {"a mode without any model is left out", CodexConfigEdit{.collaborationMode = "plan"}, Json::object(),
       std::nullopt, Json::object(), Json::object()},
      {"an empty effort of the edit hides the thread's", CodexConfigEdit{.model = "gpt-5.4", .effort = "",
                                                                         .collaborationMode = "plan"},
       {{"reasoningEffort", "medium"}}, std::nullopt, {{"model", "gpt-5.4"}},
       {{"model", "gpt-5.4"},
        {"collaborationMode",
         {{"mode", "plan"},
          {"settings", {{"model", "gpt-5.4"}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}}}}}}},
      {"an empty model of the edit hides every model", CodexConfigEdit{.model = "", .collaborationMode = "plan"},
       {{"model", "gpt-5.5"}}, "gpt-x", Json::object(), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Json start = c.startAnswer;
    start["thread"] = {{"id", "new-1"}};
    script({answered(start), turnAnswer("t-1")});
    submitTo(std::nullopt, std::nullopt, c.edit, c.defaultModel);
    ASSERT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
    Json threadStart = {{"cwd", "/w"}, {"threadSource", "user"}};
    threadStart.update(c.threadStartExtras);
    EXPECT_EQ(transport->calls[0].params, threadStart);
    Json firstTurn = {{"threadId", "new-1"}, {"input", submitInput}, {"clientUserMessageId", submitMessageID.toString()}};
    firstTurn.update(c.firstTurnExtras);
    EXPECT_EQ(transport->calls[1].params, firstTurn);
  }
}

TEST_F(HostCodexBrokerSubmitTest, TheTitleNamesTheThreadAndItsFailureIsIgnored) {
  // 61 user-visible characters, each "e" with a combining accent.
  std::string accented;
  for (int i = 0; i < 61; ++i) accented += "e\xCC\x81";
  struct Case {
    const char* name;
    std::optional<std::string> title;
    bool nameRefused;
    std::optional<std::string> sentName;
  };
  const Case cases[] = {
      {"no title", std::nullopt, false, std::nullopt},
      {"only blanks", " \n\t ", false, std::nullopt},
      {"cut to sixty characters", "\n" + accented + " ", false, accented.substr(0, 60 * 3)},
      {"a refused name", "Notes", true, "Notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<SubmitReply> replies{answered({{"thread", {{"id", "new-1"}}}})};
    if (c.sentName) replies.push_back(c.nameRefused ? refused("thread not loaded", -32000) : answered());
    replies.push_back(turnAnswer("t-1"));
    script(replies);
    const Broker::SubmitOutcome outcome = submitTo(std::nullopt, c.title);
    EXPECT_EQ(outcome.turnID, "t-1");
    const std::vector<Json> names = paramsOf("thread/name/set");
    ASSERT_EQ(names.size(), c.sentName ? 1u : 0u);
    if (c.sentName) {
      EXPECT_EQ(names[0]["name"], *c.sentName);
    }
  }
}

TEST_F(HostCodexBrokerSubmitTest, AStartWithoutAThreadIDIsNoChat) {
  const Json answers[] = {Json::object(), {{"thread", "new-1"}}, {{"thread", {{"id", ""}}}}, {{"thread", {{"id", 7}}}}};
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    reset();
    script({answered(answer)});
    try {
      submitTo(std::nullopt, "Title");
      ADD_FAILURE() << "no error";
    } catch (const StudioCLIError& error) {
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.message(), "Couldn't create a chat.");
    }
    EXPECT_EQ(methods(), std::vector<std::string>{"thread/start"});
    EXPECT_EQ(broker->threads().size(), 0u);
    EXPECT_TRUE(events.empty());
  }

  // A refused start reaches the caller unchanged; nothing is recorded.
  reset();
  script({refused("model is not supported", -32000)});
  try {
    submitTo(std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const StudioCLIError& error) {
    EXPECT_EQ(error.message(), "model is not supported");
  }
  EXPECT_EQ(broker->threads().size(), 0u);

  // No connection: its error, no request.
  reset();
  transport->alive = false;
  EXPECT_THROW(submitTo(std::nullopt), StudioLaunchError);
  EXPECT_TRUE(transport->calls.empty());
}

TEST_F(HostCodexBrokerSubmitTest, ARefusedFirstTurnLeavesTheThreadRecorded) {
  script({answered({{"thread", {{"id", "new-1"}}}}), refused("usage limit reached", -32000)});
  EXPECT_THROW(submitTo(std::nullopt), StudioCLIError);
  const Broker::ThreadState* state = broker->threads().find("new-1");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->subscribed);
  EXPECT_EQ(state->pendingClientMessageID, submitMessageID);
  EXPECT_FALSE(state->activeTurnID);
  EXPECT_EQ(eventsOf<Broker::SettingsUpdated>().size(), 1u);
  EXPECT_TRUE(eventsOf<Broker::TurnStarted>().empty());
}

TEST_F(HostCodexBrokerSubmitTest, TheTurnStartedNotificationMayComeBeforeTheAnswer) {
  // The turn-started handling: the pending id is taken, then the turn begins.
  const auto turnStartedArrives = [this](const std::string& thread, const std::string& turn) {
    return [this, thread, turn] {
      Broker::ThreadState& state = brokerThreads(*broker).state(thread);
      const std::optional<Uuid> pending = std::exchange(state.pendingClientMessageID, std::nullopt);
      HostCodexBrokerTestAccess::beginTurn(*broker, thread, turn, pending);
    };
  };
  SubmitReply early = turnAnswer("t-1");
  early.before = turnStartedArrives("new-1", "t-1");
  script({answered({{"thread", {{"id", "new-1"}}}}), early});
  const Broker::SubmitOutcome outcome = submitTo(std::nullopt);
  EXPECT_EQ(outcome.turnID, "t-1");
  const auto starts = eventsOf<Broker::TurnStarted>();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& start : starts) {
    EXPECT_EQ(start.turnID, "t-1");
    EXPECT_EQ(start.clientMessageID, submitMessageID);
  }
  const Broker::ThreadState* state = broker->threads().find("new-1");
  EXPECT_EQ(state->turnNextSequence.size(), 1u);
  EXPECT_EQ(state->turnSegmentIndex.size(), 1u);
  EXPECT_EQ(state->turnStartedAtMs.size(), 1u);
  EXPECT_EQ(state->turnNextSequence.at("t-1"), 1);
  EXPECT_FALSE(state->pendingClientMessageID);

  // An answer without a usable turn id begins nothing; the notification
  // still finds the pending id.
  struct Case {
    const char* name;
    Json answer;
    std::optional<std::string> turnID;
  };
  const Case cases[] = {{"no turn", Json::object(), std::nullopt},
                        {"a number", {{"turn", {{"id", 5}}}}, std::nullopt},
                        {"an empty id", {{"turn", {{"id", ""}}}}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    brokerThreads(*broker).state("thr", "/w").subscribed = true;
    script({answered(c.answer)});
    EXPECT_EQ(submitTo("thr").turnID, c.turnID);
    EXPECT_TRUE(eventsOf<Broker::TurnStarted>().empty());
    EXPECT_EQ(broker->threads().find("thr")->pendingClientMessageID, submitMessageID);
  }
}

// --- An existing thread ---------------------------------------------------------------

TEST_F(HostCodexBrokerSubmitTest, AnExistingThreadIgnoresTitleAndEdit) {
  brokerThreads(*broker).state("thr", "/w").subscribed = true;
  script({turnAnswer("t-5")});
  submitTo("thr", "Title", CodexConfigEdit{.model = "gpt-5.4", .collaborationMode = "plan"}, "gpt-x");
  ASSERT_EQ(methods(), std::vector<std::string>{"turn/start"});
  EXPECT_EQ(transport->calls[0].params,
            (Json{{"threadId", "thr"}, {"input", submitInput}, {"clientUserMessageId", submitMessageID.toString()}}));

  // An empty thread id is no thread.
  reset();
  script({answered({{"thread", {{"id", "new-2"}}}}), turnAnswer("t-1")});
  EXPECT_EQ(submitTo("").threadID, "new-2");
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
}

TEST_F(HostCodexBrokerSubmitTest, RecoveryRules) {
  const auto boom = [] { return refused("internal error", -32603); };
  const auto turnKnown = [this](const std::string& turn) {
    return [this, turn] { HostCodexBrokerTestAccess::beginTurn(*broker, "thr", turn, std::nullopt); };
  };
  SubmitReply alreadyActiveWithTurnKnown = refused(alreadyActiveText);
  alreadyActiveWithTurnKnown.before = turnKnown("t-11");
  SubmitReply closedConnection;
  closedConnection.before = [] { throw Error("the connection closed"); };

  struct Case {
    const char* name;
    bool subscribed;
    std::optional<std::string> activeTurn;
    std::string ownerKind;
    std::vector<SubmitReply> replies;
    std::vector<std::string> methods;
    std::vector<std::string> steered;  // expected turn ids, in order
    bool fails;
    std::optional<std::string> turnID;
    bool queued;
    bool subscribedAfter;
    std::optional<std::string> activeAfter;
    std::string ownerAfter;
  };
  const std::vector<std::string> queueCalls{"thread/queue/add", "thread/queue/list"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"followed, running: steered", true, "t-1", "ours", {answered()}, {"turn/steer"}, {"t-1"}, false, "t-1", false,
       true, "t-1", "ours"},
      {"followed, idle: a turn", true, std::nullopt, "ours", {turnAnswer("t-5")}, {"turn/start"}, {}, false, "t-5",
       false, true, "t-5", "ours"},
      {"not followed: resumed, then a turn", false, std::nullopt, "ours",
       {resumedAnswer(), noneRunning(), turnAnswer("t-5")}, {"thread/resume", "thread/turns/list", "turn/start"}, {},
       false, "t-5", false, true, "t-5", "ours"},
      {"resumed into a running turn: steered", false, std::nullopt, "desktop",
       {resumedAnswer(), running("t-7"), answered()}, {"thread/resume", "thread/turns/list", "turn/steer"}, {"t-7"},
       false, "t-7", false, true, "t-7", "ours"},
      {"stale turn: the server's running turn is steered", true, "t-1", "ours",
       {refused(mismatchText), running("t-2"), answered()}, {"turn/steer", "thread/turns/list", "turn/steer"},
       {"t-1", "t-2"}, false, "t-2", false, true, "t-2", "ours"},
      {"stale turn, none running: a turn", true, "t-1", "ours",
       {refused(mismatchText), noneRunning(), turnAnswer("t-3")}, {"turn/steer", "thread/turns/list", "turn/start"},
       {"t-1"}, false, "t-3", false, true, "t-3", "ours"},
      {"the turn ended: a turn in the same submission", true, "t-1", "ours",
       {refused(noActiveTurnText), turnAnswer("t-3")}, {"turn/steer", "turn/start"}, {"t-1"}, false, "t-3", false,
       true, "t-3", "ours"},
      {"not steerable: queued", true, "t-1", "ours", std::vector{refused(notSteerableText)} + queuedReplies(),
       with({"turn/steer"}, queueCalls), {"t-1"}, false, std::nullopt, true, true, "t-1", "ours"},
      {"another writer on the steer: handed over", true, "t-1", "ours",
       std::vector{refused(activeWriterText)} + queuedReplies(), with({"turn/steer"}, queueCalls), {"t-1"}, false,
       std::nullopt, false, false, "t-1", "desktop"},
      {"any other refusal of the first steer is thrown", true, "t-1", "ours", {boom()}, {"turn/steer"}, {"t-1"}, true,
       std::nullopt, false, true, "t-1", "ours"},
      {"a closed connection on the first steer is thrown", true, "t-1", "ours", {closedConnection}, {"turn/steer"},
       {"t-1"}, true, std::nullopt, false, true, "t-1", "ours"},
      {"second steer not steerable: queued", true, "t-1", "ours",
       std::vector{refused(mismatchText), running("t-2"), refused(notSteerableText)} + queuedReplies(),
       with({"turn/steer", "thread/turns/list", "turn/steer"}, queueCalls), {"t-1", "t-2"}, false, std::nullopt,
       true, true, "t-2", "ours"},
      {"second steer meets another writer: handed over", true, "t-1", "ours",
       std::vector{refused(mismatchText), running("t-2"), refused(activeWriterText)} + queuedReplies(),
       with({"turn/steer", "thread/turns/list", "turn/steer"}, queueCalls), {"t-1", "t-2"}, false, std::nullopt,
       false, false, "t-2", "desktop"},
      {"second steer fails otherwise: that turn is over, a turn", true, "t-1", "ours",
       {refused(mismatchText), running("t-2"), boom(), turnAnswer("t-3")},
       {"turn/steer", "thread/turns/list", "turn/steer", "turn/start"}, {"t-1", "t-2"}, false, "t-3", false, true,
       "t-3", "ours"},
      {"resume refused by another writer: handed over", false, std::nullopt, "ours",
       std::vector{refused(activeWriterText)} + queuedReplies(), with({"thread/resume"}, queueCalls), {}, false,
       std::nullopt, false, false, std::nullopt, "desktop"},
      {"resume refused otherwise: thrown", false, std::nullopt, "ours", {refused("no rollout found", -32600)},
       {"thread/resume"}, {}, true, std::nullopt, false, false, std::nullopt, "ours"},
      {"steer after resume not steerable: queued as ours", false, std::nullopt, "desktop",
       std::vector{resumedAnswer(), running("t-7"), refused(notSteerableText)} + queuedReplies(),
       with({"thread/resume", "thread/turns/list", "turn/steer"}, queueCalls), {"t-7"}, false, std::nullopt, true,
       true, "t-7", "ours"},
      {"... whose queueing meets another writer: handed over", false, std::nullopt, "ours",
       std::vector{resumedAnswer(), running("t-7"), refused(notSteerableText), refused(activeWriterText)} +
           queuedReplies(),
       with({"thread/resume", "thread/turns/list", "turn/steer", "thread/queue/add"}, queueCalls), {"t-7"}, false,
       std::nullopt, false, false, "t-7", "desktop"},
      {"... whose queueing fails otherwise: thrown", false, std::nullopt, "ours",
       {resumedAnswer(), running("t-7"), refused(notSteerableText), boom()},
       {"thread/resume", "thread/turns/list", "turn/steer", "thread/queue/add"}, {"t-7"}, true, std::nullopt, false,
       true, "t-7", "ours"},
      {"steer after resume fails otherwise: a turn", false, std::nullopt, "ours",
       {resumedAnswer(), running("t-7"), boom(), turnAnswer("t-8")},
       {"thread/resume", "thread/turns/list", "turn/steer", "turn/start"}, {"t-7"}, false, "t-8", false, true, "t-8",
       "ours"},
      {"start meets a turn the table knows: steered without asking", true, std::nullopt, "ours",
       {alreadyActiveWithTurnKnown, answered()}, {"turn/start", "turn/steer"}, {"t-11"}, false, "t-11", false, true,
       "t-11", "ours"},
      {"start meets a running turn: the server's is steered", true, std::nullopt, "ours",
       {refused(alreadyActiveText), running("t-9"), answered()}, {"turn/start", "thread/turns/list", "turn/steer"},
       {"t-9"}, false, "t-9", false, true, "t-9", "ours"},
      {"start meets a running turn, none found: queued as the owner", true, std::nullopt, "desktop",
       std::vector{refused(alreadyActiveText), noneRunning()} + queuedReplies(),
       with({"turn/start", "thread/turns/list"}, queueCalls), {}, false, std::nullopt, true, false, std::nullopt,
       "desktop"},
      {"start meets another writer: handed over", true, std::nullopt, "ours",
       std::vector{refused(activeWriterText)} + queuedReplies(), with({"turn/start"}, queueCalls), {}, false,
       std::nullopt, false, false, std::nullopt, "desktop"},
      {"start refused otherwise: thrown", true, std::nullopt, "ours", {boom()}, {"turn/start"}, {}, true, std::nullopt,
       false, true, std::nullopt, "ours"},
      {"steer after start: mismatch, the other turn is steered", true, std::nullopt, "ours",
       {refused(alreadyActiveText), running("t-9"), refused(mismatchText), running("t-10"), answered()},
       {"turn/start", "thread/turns/list", "turn/steer", "thread/turns/list", "turn/steer"}, {"t-9", "t-10"}, false,
       "t-10", false, true, "t-10", "ours"},
      {"... and that steer fails: queued", true, std::nullopt, "ours",
       std::vector{refused(alreadyActiveText), running("t-9"), refused(mismatchText), running("t-10"),
                   refused(noActiveTurnText)} +
           queuedReplies(),
       with({"turn/start", "thread/turns/list", "turn/steer", "thread/turns/list", "turn/steer"}, queueCalls),
       {"t-9", "t-10"}, false, std::nullopt, true, true, "t-10", "ours"},
      {"steer after start: mismatch, the same turn: queued", true, std::nullopt, "ours",
       std::vector{refused(alreadyActiveText), running("t-9"), refused(mismatchText), running("t-9")} +
           queuedReplies(),
       with({"turn/start", "thread/turns/list", "turn/steer", "thread/turns/list"}, queueCalls), {"t-9"}, false,
       std::nullopt, true, true, "t-9", "ours"},
      {"steer after start fails otherwise: queued", true, std::nullopt, "ours",
       std::vector{refused(alreadyActiveText), running("t-9"), refused(activeWriterText)} + queuedReplies(),
       with({"turn/start", "thread/turns/list", "turn/steer"}, queueCalls), {"t-9"}, false, std::nullopt, true, true,
       "t-9", "ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Broker::ThreadState& state = brokerThreads(*broker).state("thr", "/w");
    state.subscribed = c.subscribed;
    state.ownerKind = c.ownerKind;
    if (c.activeTurn) {
      state.activeTurnID = c.activeTurn;
      state.settings.activeTurnID = c.activeTurn;
    }
    script(c.replies);
    std::optional<Broker::SubmitOutcome> outcome;
    bool failed = false;
    try {
      outcome = submitTo("thr");
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(methods(), c.methods);
    std::vector<std::string> steered;
    for (const Json& steer : paramsOf("turn/steer")) {
      steered.push_back(steer["expectedTurnId"].get<std::string>());
      EXPECT_EQ(steer["clientUserMessageId"], submitMessageID.toString());
    }
    EXPECT_EQ(steered, c.steered);
    EXPECT_EQ(failed, c.fails);
    if (outcome) {
      EXPECT_EQ(outcome->threadID, "thr");
      EXPECT_EQ(outcome->turnID, c.turnID);
      EXPECT_EQ(outcome->queued, c.queued);
      ASSERT_TRUE(outcome->settings);
      EXPECT_EQ(outcome->settings->activeTurnID, c.activeAfter);
    }
    const Broker::ThreadState* after = broker->threads().find("thr");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->subscribed, c.subscribedAfter);
    EXPECT_EQ(after->activeTurnID, c.activeAfter);
    EXPECT_EQ(after->settings.activeTurnID, c.activeAfter);
    EXPECT_EQ(after->ownerKind, c.ownerAfter);
    EXPECT_TRUE(after->submittedClientIDs.contains(submitMessageID));
    // The message's id waits for the turn-started notification where a turn
    // was started or a resume succeeded, never after a steer alone.
    const bool resumed = c.methods.size() > 1 && c.methods[0] == "thread/resume" && c.methods[1] == "thread/turns/list";
    EXPECT_EQ(after->pendingClientMessageID.has_value(), !paramsOf("turn/start").empty() || resumed);
  }
}

}  // namespace
}  // namespace hx
