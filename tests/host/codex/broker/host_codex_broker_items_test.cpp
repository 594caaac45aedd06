// The broker's item stream on hand-made items and virtual time: segments and
// sequence numbers, final messages, echoes, side chats, merged traces, the
// readers of times and statuses, rollout events, and a long thread's state.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;

Json commandItem(const std::string& id, const std::string& status = "inProgress") {
  return {{"type", "commandExecution"}, {"id", id}, {"command", "ls"}, {"cwd", "/w"}, {"status", status}};
}
Json agentItem(const std::string& id, const std::string& text, const std::string& phase) {
  return {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", phase}};
}
Json userItem(const std::string& id, const std::string& text, const std::optional<Uuid>& client) {
  Json item = {{"type", "userMessage"}, {"id", id}, {"content", {{{"type", "text"}, {"text", text}}}}};
  if (client) item["clientId"] = client->toString();
  return item;
}

// One short line per event.
std::string describe(const Broker::Event& event) {
  if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
    return "trace segment" + std::to_string(e->trace.segmentIndex) + " seq" + std::to_string(e->trace.turnSequence) +
           " steps" + std::to_string(e->trace.steps.size());
  }
  if (const auto* e = std::get_if<Broker::AssistantFinal>(&event)) {
    return std::string(e->isCommentary ? "commentary " : "final ") + e->itemID + " seq" +
           std::to_string(e->turnSequence);
  }
  if (const auto* e = std::get_if<Broker::UserMessage>(&event)) return "user " + e->text;
  if (const auto* e = std::get_if<Broker::SideReply>(&event)) return "side " + e->reply.answer;
  if (const auto* e = std::get_if<Broker::TurnCompleted>(&event)) return "completed " + e->turnID + " " + e->status;
  if (std::holds_alternative<Broker::TurnStarted>(event)) return "started";
  if (std::holds_alternative<Broker::SettingsUpdated>(event)) return "settings";
  return "other";
}

class HostCodexBrokerItemsTest : public testing::Test {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [](const std::string&) { return false; };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    broker = Broker::create(loop, options);
    broker->onEvent = [this](Broker::Event event) { lines.push_back(describe(event)); };
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeRPCTransport> transport = std::make_shared<test::FakeRPCTransport>();
  std::shared_ptr<Broker> broker;
  std::vector<std::string> lines;
};

TEST_F(HostCodexBrokerItemsTest, StepsAndMessagesShareTheTurnsTimeline) {
  brokerItems(*broker).handleItemStarted("thr", "t1", commandItem("s1"), 1000);
  brokerItems(*broker).handleItemStarted("thr", "t1", agentItem("m1", "", "commentary"), 1100);
  brokerItems(*broker).handleItemCompleted("thr", "t1", agentItem("m1", "Looking.", "commentary"), std::nullopt, 1200);
  brokerItems(*broker).handleItemStarted("thr", "t1", commandItem("s2"), 1300);
  brokerItems(*broker).handleItemCompleted("thr", "t1", commandItem("s2", "completed"), std::nullopt, 1400);
  brokerItems(*broker).handleItemStarted("thr", "t1", agentItem("m2", "", "final_answer"), 1500);
  brokerItems(*broker).handleItemCompleted("thr", "t1", agentItem("m2", "Done.", "final_answer"), std::nullopt, 1600);
  const std::vector<std::string> expected = {"trace segment0 seq1 steps1", "trace segment0 seq1 steps1",
                                             "commentary m1 seq2",         "trace segment1 seq3 steps1",
                                             "trace segment1 seq3 steps1", "trace segment1 seq3 steps1",
                                             "final m2 seq4"};
  EXPECT_EQ(lines, expected);

  Broker::ThreadState& state = broker->threadState("thr");
  const auto merged = CodexItemStream::finalizeTurnTraces(state, "t1", "completed", 2000);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->segmentIndex, 0);
  EXPECT_EQ(merged->turnSequence, 1);
  EXPECT_EQ(merged->steps.size(), 2u);
  EXPECT_TRUE(state.traces.empty());
  EXPECT_TRUE(state.archivedTraces.empty());
}

TEST_F(HostCodexBrokerItemsTest, AMessageWithoutAnOpenSegmentClosesNothingAndAnEmptySegmentIsDropped) {
  brokerItems(*broker).handleItemStarted("thr", "t1", agentItem("m1", "", "final_answer"), 1000);
  EXPECT_TRUE(lines.empty());
  Broker::ThreadState& state = broker->threadState("thr");
  state.currentTrace("t1", 1000);  // an open segment without steps
  brokerItems(*broker).handleItemStarted("thr", "t1", agentItem("m2", "", "final_answer"), 1100);
  EXPECT_TRUE(lines.empty());
  brokerItems(*broker).handleItemStarted("thr", "t1", commandItem("s1"), 1200);
  // The dropped segment's index is used again, with the next number.
  EXPECT_EQ(lines, std::vector<std::string>{"trace segment0 seq4 steps1"});
}

TEST_F(HostCodexBrokerItemsTest, FinalMessagesByText) {
  struct Case {
    const char* name;
    Json item;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"blank commentary", agentItem("c1", " \n ", "commentary"), {}},
      {"commentary", agentItem("c2", " Looking \n", "commentary"), {"commentary c2 seq1"}},
      {"blank final answer", agentItem("f1", " ", "final_answer"), {"final f1 seq1"}},
      {"empty final answer", agentItem("f2", "", "final_answer"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->stop();
    lines.clear();
    brokerItems(*broker).handleItemCompleted("thr", "t1", c.item, std::nullopt, 1000);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(HostCodexBrokerItemsTest, UserMessagesOfOtherClientsAreEchoedOnce) {
  const Uuid ours = Uuid::random();
  const Uuid theirs = Uuid::random();
  broker->threadState("thr").rememberSubmittedClientID(ours);
  for (const bool completed : {false, true}) {
    for (const Json& item : {userItem("u1", "Mine", ours), userItem("u2", "Theirs", theirs),
                             userItem("u3", " Unnamed ", std::nullopt), userItem("u4", "  ", std::nullopt)}) {
      if (completed) {
        brokerItems(*broker).handleItemCompleted("thr", "t1", item, std::nullopt, 1000);
      } else {
        brokerItems(*broker).handleItemStarted("thr", "t1", item, 1000);
      }
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"user Theirs", "user  Unnamed "}));
}

TEST_F(HostCodexBrokerItemsTest, SideChatsGetStepsAndTheirAnswer) {
  broker->sideChats()["side"] = Broker::SideChatState{.parentThreadID = "thr", .sideThreadID = "side", .question = "Q?"};
  brokerItems(*broker).handleItemStarted("side", "t1", commandItem("s1"), 1000);
  brokerItems(*broker).handleItemCompleted("side", "t1", agentItem("m1", "Thinking", "commentary"), std::nullopt, 1100);
  brokerItems(*broker).handleItemCompleted("side", "t1", agentItem("m2", "The answer.", "final_answer"), std::nullopt,
                                           1200);
  EXPECT_EQ(lines, (std::vector<std::string>{"side ", "side The answer."}));
  EXPECT_TRUE(broker->sideChats().at("side").trace->hasFinalAnswer);
  EXPECT_EQ(broker->threads().find("side"), nullptr);
}

TEST_F(HostCodexBrokerItemsTest, TimesAndStatuses) {
  const std::int64_t now = broker->nowMs();
  const std::pair<std::optional<std::int64_t>, std::int64_t> times[] = {
      {1'700'000'000, 1'700'000'000'000}, {100'000'000'000, 100'000'000'000'000}, {100'000'000'001, 100'000'000'001},
      {std::nullopt, now}, {0, now}, {-5, now}};
  for (const auto& [given, expected] : times) EXPECT_EQ(brokerItems(*broker).normalizeTimestampMs(given), expected);

  using S = ChatTraceStepStatus;
  const std::pair<const char*, S> turn[] = {{"Canceled", S::interrupted}, {"CANCELLED", S::interrupted},
                                            {"interrupted", S::interrupted}, {"Error", S::failed},
                                            {"failed", S::failed}, {"completed", S::completed}, {"", S::completed}};
  for (const auto& [text, status] : turn) EXPECT_EQ(CodexItemStream::turnTraceStatus(text), status) << text;
  EXPECT_EQ(CodexItemStream::traceStepStatus(false, "failed"), S::running);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "blocked"), S::failed);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "stopped"), S::interrupted);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "whatever"), S::completed);
}

TEST_F(HostCodexBrokerItemsTest, FinalizingATurnWithoutStepsGivesNoneAndForgetsItsStart) {
  broker->beginTurn("thr", "t1", std::nullopt);
  Broker::ThreadState& state = broker->threadState("thr");
  state.currentTrace("t1", 1000);
  EXPECT_FALSE(CodexItemStream::finalizeTurnTraces(state, "t1", "completed", 2000));
  EXPECT_FALSE(state.turnStartedAtMs.contains("t1"));
}

TEST_F(HostCodexBrokerItemsTest, RolloutEventsOfAFollowedThreadChangeNothing) {
  broker->threadState("thr").subscribed = true;
  broker->handleRolloutEvent(RolloutTailWatcher::TaskStarted{"t1"}, "thr");
  broker->handleRolloutEvent(RolloutTailWatcher::ItemStarted{"t1", RPCObject(commandItem("s1")), 1000}, "thr");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(broker->threads().find("thr")->activeTurnID);
}

TEST_F(HostCodexBrokerItemsTest, ARolloutTurnEndTakesTheQueueOverAfterItsWait) {
  Broker::ThreadState& state = broker->threadState("thr");
  state.ownerKind = "desktop";
  broker->handleRolloutEvent(RolloutTailWatcher::TaskStarted{"t1"}, "thr");
  broker->handleRolloutEvent(RolloutTailWatcher::ItemStarted{"t1", RPCObject(commandItem("s1")), 1000}, "thr");
  transport->answers.push_back([](const auto&) { return Json{{"data", Json::array({{{"id", "q1"}}})}}; });
  transport->answers.push_back([](const auto&) { return Json{{"thread", {{"id", "thr"}}}}; });
  transport->answers.push_back([](const auto&) { return Json::object(); });
  broker->handleRolloutEvent(RolloutTailWatcher::TaskComplete{"t1", "completed"}, "thr");
  EXPECT_EQ(lines, (std::vector<std::string>{"started", "trace segment0 seq1 steps1", "trace segment0 seq1 steps1",
                                             "completed t1 completed"}));
  EXPECT_FALSE(broker->threads().find("thr")->activeTurnID);
  loop.advance(Seconds(1.1));
  ASSERT_EQ(transport->calls.size(), 1u);
  loop.advance(Seconds(0.1));
  ASSERT_EQ(transport->calls.size(), 3u);
  EXPECT_EQ(transport->calls[1].method, "thread/resume");
  EXPECT_EQ(transport->calls[2].method, "thread/queue/start");
}

TEST_F(HostCodexBrokerItemsTest, AThreadsStateStaysFlatOverManyTurns) {
  const auto sizes = [](const Broker::ThreadState& s) {
    return std::vector<std::size_t>{s.itemTargets.size(),      s.itemMeta.size(),         s.itemSequences.size(),
                                    s.emittedUserMessageKeys.size(), s.turnNextSequence.size(), s.turnSegmentIndex.size(),
                                    s.turnItemIDs.size(),      s.turnUserMessageKeys.size(), s.submittedClientIDs.size(),
                                    s.traces.size(),           s.archivedTraces.size()};
  };
  std::vector<std::size_t> after10;
  for (int turn = 0; turn < 1000; ++turn) {
    const std::string t = "t" + std::to_string(turn);
    broker->beginTurn("thr", t, std::nullopt);
    // Two of ours per turn: past the bound by the end.
    broker->threadState("thr").rememberSubmittedClientID(Uuid::random());
    broker->threadState("thr").rememberSubmittedClientID(Uuid::random());
    brokerItems(*broker).handleItemStarted("thr", t, userItem("u" + t, "hi " + t, std::nullopt), 1000);
    brokerItems(*broker).handleItemStarted("thr", t, commandItem("s" + t), 1000);
    brokerItems(*broker).handleItemStarted("thr", t, agentItem("m" + t, "", "final_answer"), 1000);
    brokerItems(*broker).handleItemCompleted("thr", t, agentItem("m" + t, "ok", "final_answer"), std::nullopt, 1100);
    broker->handleRolloutEvent(RolloutTailWatcher::TaskComplete{t, "completed"}, "thr");
    loop.advance(Seconds(0));
    if (turn == 9) after10 = sizes(broker->threadState("thr"));
  }
  std::vector<std::size_t> now = sizes(broker->threadState("thr"));
  // Only the remembered client ids grow, to their bound.
  now[8] = after10[8] = 0;
  EXPECT_EQ(now, after10);
  EXPECT_EQ(broker->threadState("thr").submittedClientIDs.size(), CodexThreadState::kSubmittedClientIDLimit);
}

}  // namespace
}  // namespace hx
