// The item stream on hand-made items and virtual time: segments and
// sequence numbers, final messages, echoes, side chats, merged traces, and
// the readers of times and statuses.

#include "host/codex/broker/codex_item_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/item_stream_lines.h"

namespace hx {
namespace {

using test::agentItem;
using test::commandItem;
using test::userItem;

class CodexItemStreamTest : public testing::Test {
 protected:
  ManualEventLoop loop;
  CodexThreadRegistry threads;
  std::vector<std::string> lines;
  CodexItemStream items{
      loop,
      threads,
      {.emit = [this](CodexBrokerEvents::Event event) { lines.push_back(test::describeItemEvent(event)); },
       .closeItemApprovals = [](const std::string&, const std::string&) {}}};
};

TEST_F(CodexItemStreamTest, StepsAndMessagesShareTheTurnsTimeline) {
  items.handleItemStarted("thr", "t1", commandItem("s1"), 1000);
  items.handleItemStarted("thr", "t1", agentItem("m1", "", "commentary"), 1100);
  items.handleItemCompleted("thr", "t1", agentItem("m1", "Looking.", "commentary"), std::nullopt, 1200);
  items.handleItemStarted("thr", "t1", commandItem("s2"), 1300);
  items.handleItemCompleted("thr", "t1", commandItem("s2", "completed"), std::nullopt, 1400);
  items.handleItemStarted("thr", "t1", agentItem("m2", "", "final_answer"), 1500);
  items.handleItemCompleted("thr", "t1", agentItem("m2", "Done.", "final_answer"), std::nullopt, 1600);
  const std::vector<std::string> expected = {
      "trace segment0 seq1 steps1", "trace segment0 seq1 steps1", "commentary m1 seq2", "trace segment1 seq3 steps1",
      "trace segment1 seq3 steps1", "trace segment1 seq3 steps1", "final m2 seq4"};
  EXPECT_EQ(lines, expected);

  CodexThreadState& state = threads.state("thr");
  const auto merged = CodexItemStream::finalizeTurnTraces(state, "t1", "completed", 2000);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->segmentIndex, 0);
  EXPECT_EQ(merged->turnSequence, 1);
  EXPECT_EQ(merged->steps.size(), 2u);
  EXPECT_TRUE(state.traces.empty());
  EXPECT_TRUE(state.archivedTraces.empty());
}

TEST_F(CodexItemStreamTest, AMessageWithoutAnOpenSegmentClosesNothingAndAnEmptySegmentIsDropped) {
  items.handleItemStarted("thr", "t1", agentItem("m1", "", "final_answer"), 1000);
  EXPECT_TRUE(lines.empty());
  CodexThreadState& state = threads.state("thr");
  state.currentTrace("t1", 1000);  // an open segment without steps
  items.handleItemStarted("thr", "t1", agentItem("m2", "", "final_answer"), 1100);
  EXPECT_TRUE(lines.empty());
  items.handleItemStarted("thr", "t1", commandItem("s1"), 1200);
  // The dropped segment's index is used again, with the next number.
  EXPECT_EQ(lines, std::vector<std::string>{"trace segment0 seq4 steps1"});
}

TEST_F(CodexItemStreamTest, FinalMessagesByText) {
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
    items.clearDeltas();
    threads.clear();
    lines.clear();
    items.handleItemCompleted("thr", "t1", c.item, std::nullopt, 1000);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(CodexItemStreamTest, UserMessagesOfOtherClientsAreEchoedOnce) {
  const Uuid ours = Uuid::random();
  const Uuid theirs = Uuid::random();
  threads.state("thr").rememberSubmittedClientID(ours);
  for (const bool completed : {false, true}) {
    for (const Json& item : {userItem("u1", "Mine", ours), userItem("u2", "Theirs", theirs),
                             userItem("u3", " Unnamed ", std::nullopt), userItem("u4", "  ", std::nullopt)}) {
      if (completed) {
        items.handleItemCompleted("thr", "t1", item, std::nullopt, 1000);
      } else {
        items.handleItemStarted("thr", "t1", item, 1000);
      }
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"user Theirs", "user  Unnamed "}));
}

TEST_F(CodexItemStreamTest, SideChatsGetStepsAndTheirAnswer) {
  threads.sideChats()["side"] = CodexSideChatState{.parentThreadID = "thr", .sideThreadID = "side", .question = "Q?"};
  items.handleItemStarted("side", "t1", commandItem("s1"), 1000);
  items.handleItemCompleted("side", "t1", agentItem("m1", "Thinking", "commentary"), std::nullopt, 1100);
  items.handleItemCompleted("side", "t1", agentItem("m2", "The answer.", "final_answer"), std::nullopt, 1200);
  EXPECT_EQ(lines, (std::vector<std::string>{"side ", "side The answer."}));
  EXPECT_TRUE(threads.sideChats().at("side").trace->hasFinalAnswer);
  EXPECT_EQ(threads.find("side"), nullptr);
}

TEST_F(CodexItemStreamTest, TimesAndStatuses) {
  const std::int64_t now = items.nowMs();
  const std::pair<std::optional<std::int64_t>, std::int64_t> times[] = {{1'700'000'000, 1'700'000'000'000},
                                                                        {100'000'000'000, 100'000'000'000'000},
                                                                        {100'000'000'001, 100'000'000'001},
                                                                        {std::nullopt, now},
                                                                        {0, now},
                                                                        {-5, now}};
  for (const auto& [given, expected] : times) EXPECT_EQ(items.normalizeTimestampMs(given), expected);

  using S = ChatTraceStepStatus;
  const std::pair<const char*, S> turn[] = {{"Canceled", S::interrupted},
                                            {"CANCELLED", S::interrupted},
                                            {"interrupted", S::interrupted},
                                            {"Error", S::failed},
                                            {"failed", S::failed},
                                            {"completed", S::completed},
                                            {"", S::completed}};
  for (const auto& [text, status] : turn) EXPECT_EQ(CodexItemStream::turnTraceStatus(text), status) << text;
  EXPECT_EQ(CodexItemStream::traceStepStatus(false, "failed"), S::running);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "blocked"), S::failed);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "stopped"), S::interrupted);
  EXPECT_EQ(CodexItemStream::traceStepStatus(true, "whatever"), S::completed);
}

}  // namespace
}  // namespace hx
