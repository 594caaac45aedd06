// The item stream inside the broker on hand-made items and virtual time: a
// turn without steps, rollout events, and a long thread's state.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/host/codex/support/item_stream_lines.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;

using test::agentItem;
using test::commandItem;
using test::userItem;

class HostCodexBrokerItemsTest : public testing::Test {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [](const std::string&) { return false; };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    broker = Broker::create(loop, options);
    broker->onEvent = [this](Broker::Event event) { lines.push_back(test::describeItemEvent(event)); };
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeRPCTransport> transport = std::make_shared<test::FakeRPCTransport>();
  std::shared_ptr<Broker> broker;
  std::vector<std::string> lines;
};

TEST_F(HostCodexBrokerItemsTest, FinalizingATurnWithoutStepsGivesNoneAndForgetsItsStart) {
  HostCodexBrokerTestAccess::beginTurn(*broker, "thr", "t1", std::nullopt);
  Broker::ThreadState& state = brokerThreads(*broker).state("thr");
  state.currentTrace("t1", 1000);
  EXPECT_FALSE(CodexItemStream::finalizeTurnTraces(state, "t1", "completed", 2000));
  EXPECT_FALSE(state.turnStartedAtMs.contains("t1"));
}

TEST_F(HostCodexBrokerItemsTest, RolloutEventsOfAFollowedThreadChangeNothing) {
  brokerThreads(*broker).state("thr").subscribed = true;
  brokerSubscriptions(*broker).handleRolloutEvent(RolloutTailWatcher::TaskStarted{"t1"}, "thr");
  brokerSubscriptions(*broker).handleRolloutEvent(
      RolloutTailWatcher::ItemStarted{"t1", RPCObject(commandItem("s1")), 1000}, "thr");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(broker->threads().find("thr")->activeTurnID);
}

TEST_F(HostCodexBrokerItemsTest, ARolloutTurnEndTakesTheQueueOverAfterItsWait) {
  Broker::ThreadState& state = brokerThreads(*broker).state("thr");
  state.ownerKind = "desktop";
  brokerSubscriptions(*broker).handleRolloutEvent(RolloutTailWatcher::TaskStarted{"t1"}, "thr");
  brokerSubscriptions(*broker).handleRolloutEvent(
      RolloutTailWatcher::ItemStarted{"t1", RPCObject(commandItem("s1")), 1000}, "thr");
  transport->answers.push_back([](const auto&) { return Json{{"data", Json::array({{{"id", "q1"}}})}}; });
  transport->answers.push_back([](const auto&) { return Json{{"thread", {{"id", "thr"}}}}; });
  transport->answers.push_back([](const auto&) { return Json::object(); });
  brokerSubscriptions(*broker).handleRolloutEvent(
      RolloutTailWatcher::TaskComplete{"t1", "completed"}, "thr");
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
    HostCodexBrokerTestAccess::beginTurn(*broker, "thr", t, std::nullopt);
    // Two of ours per turn: past the bound by the end.
    brokerThreads(*broker).state("thr").rememberSubmittedClientID(Uuid::random());
    brokerThreads(*broker).state("thr").rememberSubmittedClientID(Uuid::random());
    brokerItems(*broker).handleItemStarted("thr", t, userItem("u" + t, "hi " + t, std::nullopt), 1000);
    brokerItems(*broker).handleItemStarted("thr", t, commandItem("s" + t), 1000);
    brokerItems(*broker).handleItemStarted("thr", t, agentItem("m" + t, "", "final_answer"), 1000);
    brokerItems(*broker).handleItemCompleted("thr", t, agentItem("m" + t, "ok", "final_answer"), std::nullopt, 1100);
    brokerSubscriptions(*broker).handleRolloutEvent(
        RolloutTailWatcher::TaskComplete{t, "completed"}, "thr");
    loop.advance(Seconds(0));
    if (turn == 9) after10 = sizes(brokerThreads(*broker).state("thr"));
  }
  std::vector<std::size_t> now = sizes(brokerThreads(*broker).state("thr"));
  // Only the remembered client ids grow, to their bound.
  now[8] = after10[8] = 0;
  EXPECT_EQ(now, after10);
  EXPECT_EQ(brokerThreads(*broker).state("thr").submittedClientIDs.size(), CodexThreadState::kSubmittedClientIDLimit);
}

}  // namespace
}  // namespace hx
