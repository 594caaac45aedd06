// The broker's notification mapping on hand-made params and virtual time:
// dispatch, turns and items, approvals answered elsewhere, errors, deltas,
// patches, plan, hook, progress, terminal and review steps, thread
// lifecycle and status, settings, goals, usage and the queue. What the real
// app-server sends is checked in host_codex_broker_notifications_peer_test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/broker/host_codex_broker_notifications.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;

// Now on the test loop's calendar clock, in milliseconds since 1970.
constexpr std::int64_t kNow = 1'728'307'200'000;

std::string settingsLine(const ChatThreadLiveSettings& s) {
  std::string line;
  if (s.model) line += " model=" + *s.model;
  if (s.activeTurnID) line += " active=" + *s.activeTurnID;
  if (s.goalText) line += " goal=" + *s.goalText;
  if (s.goalStatus) line += " goalStatus=" + *s.goalStatus;
  if (s.contextTokensUsed) line += " used=" + std::to_string(*s.contextTokensUsed);
  if (s.modelContextWindow) line += " window=" + std::to_string(*s.modelContextWindow);
  return line;
}

// One short line per event.
std::string describeNotificationEvent(const Broker::Event& event) {
  if (const auto* e = std::get_if<Broker::TurnStarted>(&event)) {
    return "turnStarted " + e->turnID + (e->clientMessageID ? " client" : "");
  }
  if (const auto* e = std::get_if<Broker::StreamDelta>(&event)) {
    return "delta " + std::string(rawValue(e->payload.target)) + " " + e->payload.delta;
  }
  if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
    std::string line = "trace " + e->trace.turnID + " seg" + std::to_string(e->trace.segmentIndex);
    for (const ChatTraceStep& step : e->trace.steps) {
      line += " [" + step.id + " " + std::string(rawValue(step.status)) + " " + step.title + "]";
    }
    return line;
  }
  if (const auto* e = std::get_if<Broker::TurnCompleted>(&event)) {
    return "turnCompleted " + e->turnID + " " + e->status + (e->settings ? settingsLine(*e->settings) : "");
  }
  if (const auto* e = std::get_if<Broker::Changes>(&event)) {
    return "changes " + e->turnID + " r" + std::to_string(e->patch.revision) + " " + e->patch.text;
  }
  if (const auto* e = std::get_if<Broker::SettingsUpdated>(&event)) return "settings" + settingsLine(e->settings);
  if (const auto* e = std::get_if<Broker::ApprovalClosed>(&event)) return "approvalClosed " + e->threadID;
  if (const auto* e = std::get_if<Broker::SideReply>(&event)) {
    return "sideReply " + e->reply.answer + (e->reply.error ? " error=" + *e->reply.error : "") +
           (e->reply.isStreaming ? " streaming" : "");
  }
  if (const auto* e = std::get_if<Broker::Notice>(&event)) return "notice " + e->text;
  if (const auto* e = std::get_if<Broker::ThreadStarted>(&event)) {
    return "threadStarted " + e->threadID + " cwd=" + e->cwd.value_or("-") + " title=" + e->title.value_or("-");
  }
  if (const auto* e = std::get_if<Broker::ThreadRemoved>(&event)) return "threadRemoved " + e->threadID;
  if (const auto* e = std::get_if<Broker::ThreadRenamed>(&event)) return "threadRenamed " + e->title;
  if (const auto* e = std::get_if<Broker::ThreadStatusChanged>(&event)) {
    std::string line = "status " + e->threadID + (e->isRunning ? " running" : " idle");
    for (const std::string& flag : e->activeFlags) line += " " + flag;
    return line;
  }
  if (const auto* e = std::get_if<Broker::ThreadHistoryChanged>(&event)) return "historyChanged " + e->threadID;
  if (std::holds_alternative<Broker::CatalogChanged>(event)) return "catalogChanged";
  if (const auto* e = std::get_if<Broker::QueueUpdated>(&event)) {
    return "queue " + std::to_string(e->items.size());
  }
  if (const auto* e = std::get_if<Broker::AssistantFinal>(&event)) return "final " + e->text;
  return "other";
}

using Lines = std::vector<std::string>;

class HostCodexBrokerNotificationsTest : public testing::Test {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [](const std::string&) { return false; };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.saveTurnPatch = [this](const std::string& thread, const std::string& turn, const StudioTurnPatch& patch) {
      if (failSaves) throw std::runtime_error("disk full");
      saved.push_back(thread + "/" + turn + " r" + std::to_string(patch.revision));
    };
    broker = Broker::create(loop, options);
    broker->onEvent = [this](Broker::Event event) { lines.push_back(describeNotificationEvent(event)); };
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }
  void TearDown() override { broker->stop(); }

  void send(const std::string& method, Json params) { broker->handleNotification(method, RPCObject(std::move(params))); }
  // Sends and gives the events it caused.
  Lines take(const std::string& method, Json params) {
    lines.clear();
    send(method, std::move(params));
    return std::exchange(lines, {});
  }
  Uuid addApproval(const std::string& thread, std::optional<std::string> turn, const std::string& rpcKey = "") {
    const Uuid id = Uuid::random();
    brokerApprovals(*broker).records().tryEmplace(
        id, Broker::PendingApprovalRecord{.id = id, .rpcKey = rpcKey, .threadID = thread, .turnID = std::move(turn)});
    return id;
  }
  Broker::SideChatState& addSideChat(const std::string& side) {
    return brokerThreads(*broker).sideChats()[side] = Broker::SideChatState{
               .parentThreadID = "parent", .sideThreadID = side, .question = "Why?", .answer = "Because."};
  }
  const Broker::ThreadState* stored(const std::string& thread) const { return broker->threads().find(thread); }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeRPCTransport> transport = std::make_shared<test::FakeRPCTransport>();
  std::shared_ptr<Broker> broker;
  Lines lines;
  Lines saved;
  bool failSaves = false;
};

Json turnParams(const std::string& thread, Json turn) { return Json{{"threadId", thread}, {"turn", std::move(turn)}}; }

TEST_F(HostCodexBrokerNotificationsTest, OnlyExactMethodsWithTheirThreadAreMapped) {
  const Json turn = turnParams("thr", Json{{"id", "t1"}});
  const std::vector<std::pair<std::string, Json>> ignored = {
      {"Turn/Started", turn},
      {"turn/started ", turn},
      {"turn/unknown", turn},
      {"turn/started", Json{{"threadId", 7}, {"turn", {{"id", "t1"}}}}},
      {"turn/started", Json{{"threadId", ""}, {"turn", {{"id", "t1"}}}}},
      {"turn/started", Json{{"threadId", "thr"}, {"turn", "t1"}}},
      {"thread/name/updated", Json{{"threadId", "thr"}, {"threadName", " \n\t "}}},
      {"error", Json{{"threadId", "thr"}, {"error", {{"message", "boom"}}}, {"willRetry", true}}},
      {"error", Json{{"threadId", "thr"}, {"error", {{"message", ""}}}}},
      {"error", Json{{"threadId", "thr"}, {"error", "boom"}}},
      {"thread/tokenUsage/updated", Json{{"threadId", "thr"}, {"tokenUsage", {{"total", {{"inputTokens", 3}}}}}}},
      {"item/agentMessage/delta", Json{{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", "m"}, {"delta", ""}}},
      {"item/reasoning/textDelta", Json{{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", 3}, {"delta", "x"}}},
  };
  for (const auto& [method, params] : ignored) {
    EXPECT_EQ(take(method, params), Lines{}) << method << " " << params.dump();
  }
  EXPECT_EQ(stored("thr"), nullptr) << "nothing ignored leaves state behind";
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 0u);

  EXPECT_EQ(take("error", Json{{"threadId", "thr"}, {"error", {{"message", "boom"}}}, {"willRetry", false}}),
            Lines{"notice Codex error: boom"});
}

TEST_F(HostCodexBrokerNotificationsTest, ATurnCarriesTheSubmittedMessageIdOnce) {
  brokerThreads(*broker).state("thr").pendingClientMessageID = Uuid::random();
  EXPECT_EQ(take("turn/started", turnParams("thr", {{"id", "t1"}})), Lines{"turnStarted t1 client"});
  EXPECT_FALSE(stored("thr")->pendingClientMessageID);
  EXPECT_EQ(stored("thr")->settings.activeTurnID, "t1");
  EXPECT_EQ(take("turn/started", turnParams("thr", {{"id", "t2"}})), Lines{"turnStarted t2"});

  // A side chat's turn is only noted.
  addSideChat("side");
  EXPECT_EQ(take("turn/started", turnParams("side", {{"id", "s1"}})), Lines{});
  EXPECT_EQ(brokerThreads(*broker).sideChats().at("side").activeTurnID, "s1");
  EXPECT_EQ(stored("side"), nullptr);
}

TEST_F(HostCodexBrokerNotificationsTest, TurnCompletionFlushesMergesClosesAndClears) {
  send("turn/started", turnParams("thr", {{"id", "t1"}}));
  send("item/started", Json{{"threadId", "thr"},
                            {"turnId", "t1"},
                            {"startedAtMs", kNow},
                            {"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}}}});
  send("item/commandExecution/outputDelta", Json{{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", "c1"}, {"delta", "a\n"}});
  const Uuid ofTurn = addApproval("thr", "t1");
  const Uuid ofNoTurn = addApproval("thr", std::nullopt);
  const Uuid ofOtherTurn = addApproval("thr", "t9");

  const Lines events = take("turn/completed", turnParams("thr", {{"id", "t1"}, {"status", "FAILED"}}));
  const Lines expected = {"delta commandOutput a\n", "trace t1 seg0 [c1 failed ls]", "approvalClosed thr",
                          "approvalClosed thr", "turnCompleted t1 failed"};
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(stored("thr")->activeTurnID);
  EXPECT_TRUE(brokerApprovals(*broker).records().contains(ofOtherTurn));
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(ofTurn));
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(ofNoTurn));
  EXPECT_TRUE(transport->calls.empty()) << "an unfollowed thread needs no follow-up";

  // Another turn's end leaves the active one; no status reads "completed".
  send("turn/started", turnParams("thr", {{"id", "t2"}}));
  EXPECT_EQ(take("turn/completed", turnParams("thr", {{"id", "t0"}})),
            Lines{"turnCompleted t0 completed active=t2"});
  EXPECT_EQ(stored("thr")->activeTurnID, "t2");

  // Without a listener the state still changes.
  broker->onEvent = nullptr;
  addApproval("thr", "t2");
  send("turn/completed", turnParams("thr", {{"id", "t2"}}));
  EXPECT_FALSE(stored("thr")->activeTurnID);
  EXPECT_TRUE(brokerApprovals(*broker).records().contains(ofOtherTurn));
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 1u);
}

TEST_F(HostCodexBrokerNotificationsTest, TurnCompletionTimes) {
  struct Case {
    Json turn;
    std::int64_t completedAtMs;
  };
  const std::vector<Case> cases = {
      {{{"completedAt", 1'700'000'000}}, 1'700'000'000'000},
      {{{"completedAtMs", 1'700'000'000'123}}, 1'700'000'000'123},
      {{{"completedAtMs", 0}}, kNow},
      {{{"completedAtMs", nullptr}, {"completedAt", 1'700'000'000}}, kNow},
      {{{"completed_at", 1.7e9}}, 1'700'000'000'000},
      {{{"completedAt", 1e300}}, kNow},
      {{{"completedAt", "1700000000"}}, kNow},
  };
  std::optional<ChatTurnTrace> merged;
  for (const Case& c : cases) {
    Json turn = c.turn;
    turn["id"] = "t";
    merged.reset();
    broker->onEvent = nullptr;
    send("turn/started", turnParams("thr", {{"id", "t"}}));
    send("item/started", Json{{"threadId", "thr"},
                              {"turnId", "t"},
                              {"startedAtMs", 1000},
                              {"item", {{"type", "commandExecution"}, {"id", "c"}, {"command", "ls"}}}});
    broker->onEvent = [&](Broker::Event event) {
      if (auto* e = std::get_if<Broker::TraceUpdated>(&event)) merged = e->trace;
    };
    send("turn/completed", turnParams("thr", turn));
    ASSERT_TRUE(merged) << turn.dump();
    EXPECT_EQ(merged->completedAtMs, c.completedAtMs) << turn.dump();
  }
}

TEST_F(HostCodexBrokerNotificationsTest, AFollowedThreadsTurnEndRereadsItsQueueAndLetsItGo) {
  brokerThreads(*broker).state("thr").subscribed = true;
  transport->answers.push_back([](const auto&) { return Json{{"data", Json::array()}}; });
  transport->answers.push_back([](const auto&) { return Json::object(); });
  send("turn/started", turnParams("thr", {{"id", "t1"}}));
  send("turn/completed", turnParams("thr", {{"id", "t1"}}));
  EXPECT_TRUE(transport->calls.empty()) << "nothing is sent inside the mapping";
  loop.advance(Seconds(0));
  ASSERT_EQ(transport->calls.size(), 2u);
  EXPECT_EQ(transport->calls[0].method, "thread/queue/list");
  EXPECT_EQ(transport->calls[1].method, "thread/unsubscribe");
  EXPECT_FALSE(stored("thr")->subscribed);
}

TEST_F(HostCodexBrokerNotificationsTest, ASideChatsTurnEndIsItsReply) {
  struct Case {
    Json turn;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"status", "Failed"}}, "sideReply Because. error=Side chat failed"},
      {{{"status", "failed"}, {"error", {{"message", "quota"}}}}, "sideReply Because. error=quota"},
      {{{"status", "completed"}, {"error", {{"message", "quota"}}}}, "sideReply Because."},
      {Json::object(), "sideReply Because."},
  };
  for (const Case& c : cases) {
    addSideChat("side").isStreaming = true;
    transport->answers.push_back([](const auto&) { return Json::object(); });
    transport->calls.clear();
    Json turn = c.turn;
    turn["id"] = "s1";
    EXPECT_EQ(take("turn/completed", turnParams("side", turn)), Lines{c.line}) << turn.dump();
    EXPECT_FALSE(brokerThreads(*broker).sideChats().contains("side"));
    loop.advance(Seconds(0));
    ASSERT_EQ(transport->calls.size(), 1u);
    EXPECT_EQ(transport->calls[0].method, "thread/unsubscribe");
    EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "side"}}));
  }
  EXPECT_EQ(stored("side"), nullptr);
}

TEST_F(HostCodexBrokerNotificationsTest, AnApprovalAnsweredElsewhereIsWithdrawnOnce) {
  const Uuid seven = addApproval("thr", "t1", "7");
  const Uuid text = addApproval("thr", "t1", "req-1");
  EXPECT_EQ(take("serverRequest/resolved", Json{{"threadId", "thr"}, {"requestId", 7}}), Lines{"approvalClosed thr"});
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(seven));
  EXPECT_EQ(take("serverRequest/resolved", Json{{"threadId", "thr"}, {"requestId", 7}}), Lines{});
  EXPECT_EQ(take("serverRequest/resolved", Json{{"requestId", "req-1"}}), Lines{"approvalClosed thr"});
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(text));
  EXPECT_TRUE(transport->responses.empty());
}

TEST_F(HostCodexBrokerNotificationsTest, DeltasGoToTheirTargetsInOneBatch) {
  send("turn/started", turnParams("thr", {{"id", "t1"}}));
  send("item/started", Json{{"threadId", "thr"},
                            {"turnId", "t1"},
                            {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}, {"phase", "commentary"}}}});
  lines.clear();
  const std::vector<std::pair<std::string, std::string>> deltas = {
      {"item/agentMessage/delta", "m1"},         {"item/agentMessage/delta", "m2"},
      {"item/reasoning/summaryTextDelta", "r1"}, {"item/reasoning/textDelta", "r1"},
      {"item/plan/delta", "p1"},                 {"item/commandExecution/outputDelta", "c1"},
  };
  for (const auto& [method, item] : deltas) {
    send(method, Json{{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", item}, {"delta", "x"}});
  }
  EXPECT_EQ(lines, Lines{}) << "deltas wait for the flush";
  loop.advance(std::chrono::duration_cast<Seconds>(Broker::kDeltaFlushDelay));
  const Lines expected = {"delta commentary x",     "delta finalMessage x",
                          "delta reasoningSummary x", "delta reasoningText x",
                          "delta plan x",           "delta commandOutput x"};
  EXPECT_EQ(lines, expected);
}

TEST_F(HostCodexBrokerNotificationsTest, PatchesOfBothSourcesShareOneRevisionPerTurn) {
  const auto change = [](const std::string& path, const std::string& diff) {
    return Json{{"path", path}, {"diff", diff}};
  };
  const auto patchUpdated = [&](Json changes) {
    return take("item/fileChange/patchUpdated",
                Json{{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", "f1"}, {"changes", std::move(changes)}});
  };
  EXPECT_EQ(patchUpdated(Json::array({change("b", "diff b")})), Lines{"changes t1 r1 diff b"});
  EXPECT_EQ(patchUpdated(Json::array({change("a", "diff a")})), Lines{"changes t1 r2 diff a\ndiff b"});
  // An empty diff neither removes a file's diff nor makes a revision.
  EXPECT_EQ(patchUpdated(Json::array({change("a", "")})), Lines{"changes t1 r3 diff a\ndiff b"});
  EXPECT_EQ(patchUpdated(Json::array({change("c", "")})), Lines{"changes t1 r4 diff a\ndiff b"});
  EXPECT_EQ(patchUpdated(Json::array()), Lines{});
  EXPECT_EQ(take("turn/diff/updated", Json{{"threadId", "thr"}, {"turnId", "t1"}, {"diff", "whole"}}),
            Lines{"changes t1 r5 whole"});
  EXPECT_EQ(take("turn/diff/updated", Json{{"threadId", "thr"}, {"turnId", "t1"}, {"diff", ""}}), Lines{});
  EXPECT_EQ(saved, (Lines{"thr/t1 r1", "thr/t1 r2", "thr/t1 r3", "thr/t1 r4", "thr/t1 r5"}));

  // A patch that cannot be stored still reaches the chat.
  failSaves = true;
  EXPECT_EQ(take("turn/diff/updated", Json{{"threadId", "thr"}, {"turnId", "t2"}, {"diff", "other"}}),
            Lines{"changes t2 r1 other"});

  // A new file in a fresh turn: nothing without a diff.
  EXPECT_EQ(take("item/fileChange/patchUpdated",
                 Json{{"threadId", "thr"}, {"turnId", "t3"}, {"changes", Json::array({change("x", "")})}}),
            Lines{});
  EXPECT_FALSE(stored("thr")->patchRevisions.contains("t3"));

  // The turn's end forgets its pieces.
  send("turn/completed", turnParams("thr", {{"id", "t1"}}));
  EXPECT_FALSE(stored("thr")->filePatches.contains("t1"));
  EXPECT_FALSE(stored("thr")->patchRevisions.contains("t1"));
}

TEST_F(HostCodexBrokerNotificationsTest, ThePlanIsOneStepOfTheTrace) {
  struct Case {
    Json params;
    std::string detail;
    ChatTraceStepStatus status;
  };
  const Json twoSteps = Json::array({{{"step", "Read"}, {"status", "completed"}}, {{"step", "Write"}, {"status", "in_progress"}}});
  const std::vector<Case> cases = {
      {{{"explanation", "  Because \n"}, {"plan", twoSteps}}, "Because\n[x] Read\n[~] Write", ChatTraceStepStatus::running},
      {{{"plan", Json::array({{{"step", "Read"}, {"status", "Completed"}}, {{"step", " Write "}, {"status", "completed"}}})}},
       "[x] Read\n[x] Write",
       ChatTraceStepStatus::completed},
      {{{"plan", Json::array({{{"step", "Read"}, {"status", "inProgress"}}, {{"step", "Write"}}, {{"step", " "}}})}},
       "[~] Read\n[ ] Write",
       ChatTraceStepStatus::running},
  };
  std::optional<ChatTurnTrace> trace;
  for (const Case& c : cases) {
    Json params = c.params;
    params["threadId"] = "thr";
    params["turnId"] = "t1";
    trace.reset();
    broker->onEvent = [&](Broker::Event event) {
      if (auto* e = std::get_if<Broker::TraceUpdated>(&event)) trace = e->trace;
    };
    send("turn/plan/updated", params);
    ASSERT_TRUE(trace) << params.dump();
    ASSERT_EQ(trace->steps.size(), 1u);
    const ChatTraceStep& step = trace->steps[0];
    EXPECT_EQ(step.id, "turn_plan_t1");
    EXPECT_EQ(step.kind, ChatTraceStepKind::plan);
    EXPECT_EQ(step.title, "Plan");
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.startedAtMs, kNow);
  }
  EXPECT_EQ(take("turn/plan/updated", Json{{"threadId", "thr"}, {"turnId", "t9"}, {"explanation", " "}}), Lines{});
  EXPECT_FALSE(stored("thr")->traces.contains("t9"));
}

TEST_F(HostCodexBrokerNotificationsTest, HookRunsAreReviewStepsAndBlockedOnesANotice) {
  struct Case {
    std::string method;
    Json run;
    std::string step;
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"hook/started", {{"id", "h1"}, {"eventName", "PreToolUse"}, {"startedAt", 1'700'000'000}},
       "[hook_h1 running Hook \xC2\xB7 PreToolUse]", 1'700'000'000'000, std::nullopt},
      {"hook/completed", {{"id", "h1"}, {"eventName", "PreToolUse"}, {"status", "Blocked"}},
       "[hook_h1 failed Hook \xC2\xB7 PreToolUse]", 1'700'000'000'000, "Hook PreToolUse blocked action."},
      {"hook/completed",
       {{"id", "h2"}, {"eventName", "Stop"}, {"status", "failed"}, {"statusMessage", " Not allowed.\n"},
        {"startedAt", 1'700'000'000'000}},
       "[hook_h2 failed Hook \xC2\xB7 Stop]", 1'700'000'000'000, "Not allowed."},
      {"hook/completed", {{"status", "stopped"}, {"startedAt", -9'000'000'000'000'000'000}},
       "[hook_hook interrupted Hook \xC2\xB7 hook]", std::nullopt, std::nullopt},
      {"hook/completed", {{"id", "h4"}, {"eventName", "Stop"}, {"status", "ok"}, {"entries", Json::array({{{"text", "a"}}, {{"message", "b"}}, {{"other", 1}}})}},
       "[hook_h4 completed Hook \xC2\xB7 Stop]", std::nullopt, std::nullopt},
  };
  send("turn/started", turnParams("thr", {{"id", "t1"}}));
  for (const Case& c : cases) {
    const Lines events = take(c.method, Json{{"threadId", "thr"}, {"run", c.run}});
    ASSERT_FALSE(events.empty()) << c.run.dump();
    EXPECT_NE(events[0].find(c.step), std::string::npos) << events[0];
    EXPECT_EQ(events.size() > 1 ? std::optional(events[1]) : std::nullopt,
              c.notice ? std::optional("notice " + *c.notice) : std::nullopt)
        << c.run.dump();
    const std::string id = c.step.substr(1, c.step.find(' ') - 1);
    for (const ChatTraceStep& step : stored("thr")->traces.at("t1").steps) {
      if (step.id == id) {
        EXPECT_EQ(step.startedAtMs, c.startedAtMs) << c.run.dump();
      }
    }
  }
  const auto& steps = stored("thr")->traces.at("t1").steps;
  EXPECT_EQ(steps.back().detail, "a\nb");

  // No turn to put it in: nothing.
  send("turn/completed", turnParams("thr", {{"id", "t1"}}));
  EXPECT_EQ(take("hook/started", Json{{"threadId", "thr"}, {"run", {{"id", "h9"}}}}), Lines{});
  addSideChat("side");
  EXPECT_EQ(take("hook/started", Json{{"threadId", "side"}, {"turnId", "s1"}, {"run", {{"id", "h9"}}}}), Lines{});
}

TEST_F(HostCodexBrokerNotificationsTest, GuardianReviewsMergeIntoOneStep) {
  const auto review = [&](const std::string& method, Json params) {
    params["threadId"] = "thr";
    params["turnId"] = "t1";
    return take(method, std::move(params));
  };
  review("item/autoApprovalReview/started", Json{{"reviewId", "r1"}});
  loop.advance(Seconds(2));
  EXPECT_EQ(review("item/autoApprovalReview/completed", Json{{"reviewId", "r1"}, {"review", {{"decision", "approved"}}}}),
            Lines{"trace t1 seg0 [guardian_r1 completed Guardian review passed]"});
  const ChatTraceStep& passed = stored("thr")->traces.at("t1").steps.at(0);
  EXPECT_EQ(passed.startedAtMs, kNow);
  EXPECT_EQ(passed.completedAtMs, kNow + 2000);

  const Lines blocked = review("item/autoApprovalReview/completed",
                               Json{{"targetItemId", "c7"}, {"review", {{"decision", "Denied"}, {"rationale", "Too risky."}}}});
  const Lines expected = {
      "trace t1 seg0 [guardian_r1 completed Guardian review passed] [guardian_c7 failed Guardian review blocked]",
      "notice Blocked by Guardian review: Too risky."};
  EXPECT_EQ(blocked, expected);
  EXPECT_EQ(review("item/autoApprovalReview/completed", Json{{"review", {{"decision", "aborted"}}}}).back(),
            "notice Blocked by Guardian review.");
  EXPECT_NE(review("item/autoApprovalReview/started", Json::object()).back().find("Guardian review\xE2\x80\xA6"),
            std::string::npos);
}

TEST_F(HostCodexBrokerNotificationsTest, ProgressAndTerminalInputOnlyJoinAnOpenTrace) {
  send("turn/started", turnParams("thr", {{"id", "t1"}}));
  const Json progress = {{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", "mcp1"}, {"message", "Half way"}};
  const Json input = {{"threadId", "thr"}, {"turnId", "t1"}, {"itemId", "c1"}, {"stdin", "\n yes \n"}};
  EXPECT_EQ(take("item/mcpToolCall/progress", progress), Lines{});
  EXPECT_EQ(take("item/commandExecution/terminalInteraction", input), Lines{});
  EXPECT_FALSE(stored("thr")->traces.contains("t1"));

  send("item/started", Json{{"threadId", "thr"},
                            {"turnId", "t1"},
                            {"startedAtMs", 5000},
                            {"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "cat"}}}});
  Json progressOfActiveTurn = progress;
  progressOfActiveTurn.erase("turnId");
  EXPECT_EQ(take("item/mcpToolCall/progress", progressOfActiveTurn),
            Lines{"trace t1 seg0 [c1 running cat] [mcp1 running MCP Tool]"});
  EXPECT_EQ(take("item/commandExecution/terminalInteraction", input),
            Lines{"trace t1 seg0 [c1 running cat] [mcp1 running MCP Tool]"});
  const auto& steps = stored("thr")->traces.at("t1").steps;
  EXPECT_EQ(steps[0].detail, "> " + std::string(" yes "));
  EXPECT_EQ(steps[0].startedAtMs, 5000);
  EXPECT_EQ(steps[1].detail, "Half way");
  EXPECT_FALSE(steps[1].startedAtMs);
}

TEST_F(HostCodexBrokerNotificationsTest, NewThreadsAndNamesAreAnnouncedWithTidyTitles) {
  const std::string eighty(80, 'n');
  struct Case {
    Json params;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {{{"threadId", "a"}}, "threadStarted a cwd=- title=-"},
      {{{"thread", {{"id", "b"}, {"cwd", "/w"}, {"name", "  Fix \n the\t\tbug  "}}}}, "threadStarted b cwd=/w title=Fix the bug"},
      {{{"thread", {{"id", "c"}, {"title", eighty}}}}, "threadStarted c cwd=- title=" + std::string(60, 'n')},
      {{{"thread", {{"id", "d"}, {"source", "EXEC"}}}}, std::nullopt},
      {{{"thread", {{"id", "e"}, {"attachedThreadParentId", "p"}}}}, std::nullopt},
      {{{"thread", {{"id", "f"}, {"attached_thread_parent_id", ""}, {"name", " "}}}}, "threadStarted f cwd=- title=-"},
      {{{"threadId", "side"}}, std::nullopt},
  };
  addSideChat("side");
  for (const Case& c : cases) {
    EXPECT_EQ(take("thread/started", c.params), c.line ? Lines{*c.line} : Lines{}) << c.params.dump();
  }
  EXPECT_EQ(stored("a"), nullptr);
  EXPECT_EQ(take("thread/name/updated", Json{{"threadId", "a"}, {"threadName", "\nNew   name\n"}}),
            Lines{"threadRenamed New name"});
  EXPECT_EQ(take("thread/name/updated", Json{{"threadId", "a"}, {"name", eighty}}),
            Lines{"threadRenamed " + std::string(60, 'n')});
  EXPECT_EQ(Broker::NotificationMapping::normalizedTitle("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok"),
            "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok");
}

TEST_F(HostCodexBrokerNotificationsTest, ARemovedThreadIsForgottenWithItsApprovals) {
  brokerThreads(*broker).state("thr").subscribed = true;
  broker->retainThread("thr", "/w");
  addApproval("thr", "t1");
  addApproval("thr", std::nullopt);
  addApproval("other", std::nullopt);
  EXPECT_EQ(take("thread/archived", Json{{"threadId", "thr"}}),
            (Lines{"approvalClosed thr", "approvalClosed thr", "threadRemoved thr"}));
  EXPECT_EQ(stored("thr"), nullptr);
  EXPECT_FALSE(brokerRetention(*broker).isRetained("thr"));
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 1u);
  EXPECT_EQ(take("thread/deleted", Json{{"threadId", "gone"}}), Lines{"threadRemoved gone"});

  const std::vector<std::pair<std::string, Lines>> others = {
      {"thread/unarchived", {"catalogChanged"}},
      {"thread/project/updated", {"catalogChanged"}},
      {"project/changed", {"catalogChanged"}},
      {"thread/reverted", {"historyChanged x"}},
      {"thread/compacted", {"historyChanged x", "notice Context compacted."}},
  };
  for (const auto& [method, expected] : others) {
    EXPECT_EQ(take(method, Json{{"threadId", "x"}}), expected) << method;
  }
  EXPECT_EQ(take("project/changed", Json::object()), Lines{"catalogChanged"});
}

TEST_F(HostCodexBrokerNotificationsTest, RunStatusSubscribesRunningThreadsOnTheSharedServer) {
  struct Case {
    Json status;
    bool shared;
    std::string line;
    bool subscribes;
  };
  const std::vector<Case> cases = {
      {{{"type", "waitingOnApproval"}, {"activeFlags", {"waitingOnApproval"}}}, true, "status thr idle waitingOnApproval", true},
      {"ACTIVE", true, "status thr running", true},
      {"ACTIVE", false, "status thr running", false},
      {{{"type", "inProgress"}, {"activeFlags", {1}}}, true, "status thr running", true},
      {{{"type", "idle"}}, true, "status thr idle", false},
  };
  for (const Case& c : cases) {
    transport->shared = c.shared;
    transport->calls.clear();
    transport->answers.clear();
    // The subscription asks for the thread and then its running turn.
    transport->answers.push_back([](const auto&) { return Json{{"thread", {{"id", "thr"}}}}; });
    transport->answers.push_back([](const auto&) { return Json{{"thread", {{"id", "thr"}, {"turns", Json::array()}}}}; });
    if (stored("thr") != nullptr) brokerThreads(*broker).state("thr").subscribed = false;
    EXPECT_EQ(take("thread/status/changed", Json{{"threadId", "thr"}, {"status", c.status}}), Lines{c.line})
        << c.status.dump();
    EXPECT_TRUE(transport->calls.empty()) << "nothing is sent inside the mapping";
    loop.advance(Seconds(0));
    EXPECT_EQ(!transport->calls.empty() && transport->calls[0].method == "thread/resume", c.subscribes)
        << c.status.dump();
  }
  EXPECT_EQ(take("thread/status/changed", Json{{"threadId", "thr"}, {"status", {{"activeFlags", {"x"}}}}}), Lines{});
}

TEST_F(HostCodexBrokerNotificationsTest, AThreadTheServerLetGoOfLosesItsSubscriptionUnlessRetained) {
  for (const std::string method : {"thread/status/changed", "thread/closed"}) {
    const Json params = {{"threadId", "thr"}, {"status", {{"type", "notLoaded"}}}};
    brokerThreads(*broker).state("thr").subscribed = true;
    broker->retainThread("thr");
    send(method, params);
    EXPECT_TRUE(stored("thr")->subscribed) << method << ": retained";
    broker->releaseThread("thr");
    brokerThreads(*broker).state("thr").subscribed = true;
    send(method, params);
    EXPECT_FALSE(stored("thr")->subscribed) << method;
  }
  EXPECT_EQ(take("thread/status/changed", Json{{"threadId", "thr"}, {"status", {{"type", "notLoaded"}}}}),
            Lines{"status thr idle"});
}

TEST_F(HostCodexBrokerNotificationsTest, SettingsGoalsUsageAndReroutes) {
  const auto usage = [](Json tokenUsage) { return Json{{"threadId", "thr"}, {"tokenUsage", std::move(tokenUsage)}}; };
  const std::vector<std::pair<std::string, Json>> steps = {
      {"thread/tokenUsage/updated", usage({{"total", {{"totalTokens", 100}}}})},
      {"thread/tokenUsage/updated", usage({{"total", {{"totalTokens", 100}}}, {"last", {{"totalTokens", 40.7}}}, {"modelContextWindow", 1000}})},
      {"thread/tokenUsage/updated", usage({{"last", {{"inputTokens", 1}}}, {"modelContextWindow", 2000}})},
      {"thread/goal/updated", Json{{"threadId", "thr"}, {"goal", {{"objective", "Ship"}, {"status", "active"}}}}},
      {"thread/goal/updated", Json{{"threadId", "thr"}, {"goal", {{"objective", "Ship it"}}}}},
      {"thread/goal/cleared", Json{{"threadId", "thr"}}},
      {"model/rerouted", Json{{"threadId", "thr"}, {"fromModel", "a"}, {"toModel", "b"}}},
      {"thread/settings/updated", Json{{"threadId", "thr"}, {"threadSettings", {{"model", "c"}}}}},
  };
  const std::vector<Lines> expected = {
      {"settings used=100"},
      {"settings used=40 window=1000"},
      {"settings used=40 window=2000"},
      {"settings goal=Ship goalStatus=active used=40 window=2000"},
      {"settings goal=Ship it used=40 window=2000"},
      {"settings used=40 window=2000"},
      {"settings model=b used=40 window=2000", "notice Model rerouted to b."},
      {"settings model=c used=40 window=2000"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(take(steps[i].first, steps[i].second), expected[i]) << steps[i].second.dump();
  }
  EXPECT_EQ(take("thread/tokenUsage/updated", Json{{"threadId", "new"}, {"tokenUsage", Json::object()}}), Lines{});
  EXPECT_EQ(stored("new"), nullptr);

  addSideChat("side");
  EXPECT_EQ(take("thread/tokenUsage/updated", Json{{"threadId", "side"}, {"tokenUsage", {{"modelContextWindow", 9}}}}),
            Lines{});
  EXPECT_EQ(take("model/rerouted", Json{{"threadId", "side"}, {"toModel", "d"}}),
            (Lines{"settings model=d", "notice Model rerouted to d."}));
  EXPECT_EQ(take("model/rerouted", Json{{"threadId", "side"}, {"toModel", ""}}), Lines{});
}

TEST_F(HostCodexBrokerNotificationsTest, AQueueChangeRereadsTheQueueAfterTheMapping) {
  transport->answers.push_back([](const auto&) {
    return Json{{"data", Json::array({{{"id", "q1"}, {"input", {{{"type", "text"}, {"text", "Next"}}}}}})}};
  });
  EXPECT_EQ(take("thread/queue/changed", Json{{"threadId", "thr"}}), Lines{});
  loop.advance(Seconds(0));
  EXPECT_EQ(lines, Lines{"queue 1"});
  ASSERT_EQ(transport->calls.size(), 1u);
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"limit", 50}}));
}

}  // namespace
}  // namespace hx
