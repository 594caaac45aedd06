// The broker's state, queries, stop, approvals and stream-delta flushing, on
// virtual time.

#include "host/codex/broker/host_codex_broker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using Target = ChatStreamDeltaPayload::Target;
using std::chrono::milliseconds;

// What the events say, one short line each.
std::string line(const Broker::Event& event) {
  if (const auto* e = std::get_if<Broker::StreamDelta>(&event)) {
    const auto& p = e->payload;
    return "streamDelta " + e->threadID + " " + p.itemID + " #" + std::to_string(p.seq) + " seq" +
           (p.turnSequence ? std::to_string(*p.turnSequence) : std::string("-")) + " " + p.delta;
  }
  if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
    return "traceUpdated " + e->threadID + " segment" + std::to_string(e->trace.segmentIndex) + " seq" +
           std::to_string(e->trace.turnSequence);
  }
  if (const auto* e = std::get_if<Broker::SideReply>(&event)) {
    return "sideReply " + e->parentThreadID + " answer=" + e->reply.answer +
           " steps=" + std::to_string(e->reply.trace ? e->reply.trace->steps.size() : 0);
  }
  if (const auto* e = std::get_if<Broker::ApprovalClosed>(&event)) {
    return "approvalClosed " + e->threadID + " " + e->approvalID.toString();
  }
  return "other";
}

class HostCodexBrokerTest : public testing::Test {
 protected:
  void SetUp() override {
    broker = Broker::create(loop);
    broker->onEvent = [this](Broker::Event event) { events.push_back(std::move(event)); };
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(line(event));
    return out;
  }

  // A step in the turn's open segment, as item handling adds one.
  void addStep(const std::string& thread, const std::string& turn, const std::string& id) {
    Broker::ThreadState& state = brokerThreads(*broker).state(thread);
    state.currentTrace(turn, 1000)
        .upsertStep(ChatTraceStep{
            .id = id, .kind = ChatTraceStepKind::commandExecution, .status = ChatTraceStepStatus::running});
  }

  ManualEventLoop loop;
  std::shared_ptr<Broker> broker;
  std::vector<Broker::Event> events;
};

TEST_F(HostCodexBrokerTest, DeltasOfOneKeyLeaveTogetherSixtyMillisecondsAfterTheFirst) {
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "a");
  loop.advance(milliseconds(20));
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "b");
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "c");
  loop.advance(milliseconds(39));
  EXPECT_TRUE(events.empty()) << "flushed before 60 ms";
  loop.advance(milliseconds(1));
  EXPECT_EQ(lines(), (std::vector<std::string>{"streamDelta t m1 #1 seq1 abc"}));
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 0u);

  // The turn's next item: the next delta number and sequence number.
  broker->bufferDelta("t", "turn", "m2", Target::commentary, "d");
  loop.advance(milliseconds(60));
  EXPECT_EQ(lines().back(), "streamDelta t m2 #2 seq2 d");
  const auto& streamed = broker->threads().find("t")->streamingAssistants.at("turn");
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0], (Broker::StreamingAssistantEntry{"m1", "abc", 1, false}));
  EXPECT_EQ(streamed[1], (Broker::StreamingAssistantEntry{"m2", "d", 2, true}));
}

TEST_F(HostCodexBrokerTest, ThresholdFlushesEverythingAtOnceAndTheNextDeltaStartsATimer) {
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, std::string(500, 'x'));
  broker->bufferDelta("u", "turn", "r1", Target::reasoningText, std::string(1000, 'y'));
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 1500u);
  EXPECT_TRUE(events.empty());
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, std::string(100, 'z'));
  EXPECT_EQ(events.size(), 2u) << "not flushed at 1600 bytes";
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 0u);

  loop.advance(milliseconds(10));
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "w");
  loop.advance(milliseconds(59));
  EXPECT_EQ(events.size(), 2u);
  loop.advance(milliseconds(1));
  EXPECT_EQ(lines().back(), "streamDelta t m1 #2 seq1 w");
}

TEST_F(HostCodexBrokerTest, FlushingOneThreadLeavesTheOthersBufferedOnTheirTimer) {
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "one");
  broker->bufferDelta("u", "turn", "m2", Target::finalMessage, "two!");
  broker->bufferDelta("t", "turn", "r1", Target::reasoningSummary, "three");
  broker->flushDeltas("t");
  EXPECT_EQ(lines(), (std::vector<std::string>{"streamDelta t m1 #1 seq1 one", "streamDelta t r1 #2 seq2 three"}));
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 4u);
  EXPECT_EQ(brokerItems(*broker).deltaOrder().size(), 1u);
  loop.advance(milliseconds(60));
  EXPECT_EQ(lines().back(), "streamDelta u m2 #1 seq1 two!");
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 0u);
}

TEST_F(HostCodexBrokerTest, AssistantTextArchivesTheOpenSegmentFirst) {
  addStep("t", "turn", "cmd1");  // segment 0, sequence 1
  broker->bufferDelta("t", "turn", "m1", Target::commentary, "Looking.");
  broker->flushDeltas(std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{"traceUpdated t segment0 seq1", "streamDelta t m1 #1 seq2 Looking."}));
  const auto& archived = std::get<Broker::TraceUpdated>(events[0]).trace;
  EXPECT_TRUE(archived.hasFinalAnswer);
  EXPECT_EQ(archived.steps.at(0).status, ChatTraceStepStatus::completed);

  // A reasoning delta opens the next segment with the next numbers; further
  // text of the first message keeps its number; a later commentary item
  // gets the next one.
  broker->bufferDelta("t", "turn", "r1", Target::reasoningSummary, "Hm.");
  broker->bufferDelta("t", "turn", "m1", Target::commentary, " More.");
  broker->bufferDelta("t", "turn", "m2", Target::commentary, "Next.");
  broker->flushDeltas("t");
  EXPECT_EQ(lines(), (std::vector<std::string>{"traceUpdated t segment0 seq1", "streamDelta t m1 #1 seq2 Looking.",
                                               "streamDelta t r1 #2 seq3 Hm.", "traceUpdated t segment1 seq3",
                                               "streamDelta t m1 #3 seq2  More.", "streamDelta t m2 #4 seq4 Next."}));
  const auto& reasoning = std::get<Broker::StreamDelta>(events[2]).payload;
  EXPECT_EQ(reasoning.segmentIndex, 1);
  const Broker::ThreadState& state = *broker->threads().find("t");
  EXPECT_EQ(state.archivedTraces.at("turn").size(), 2u);
  EXPECT_FALSE(state.traces.contains("turn"));
}

TEST_F(HostCodexBrokerTest, PayloadCarriesTheItemsMetaOrTheFlushTime) {
  Broker::ThreadState& state = brokerThreads(*broker).state("t");
  state.itemMeta["cmd"] = Broker::ItemMeta{.title = "ls", .cwd = "/w", .startedAtMs = 5};
  broker->bufferDelta("t", "turn", "cmd", Target::commandOutput, "out");
  broker->bufferDelta("t", "turn", "bare", Target::commandOutput, "x");
  loop.advance(milliseconds(60));
  ASSERT_EQ(events.size(), 2u);
  const auto& withMeta = std::get<Broker::StreamDelta>(events[0]).payload;
  EXPECT_EQ(withMeta.title, "ls");
  EXPECT_EQ(withMeta.cwd, "/w");
  EXPECT_EQ(withMeta.startedAtMs, 5);
  const auto& without = std::get<Broker::StreamDelta>(events[1]).payload;
  EXPECT_EQ(without.title, std::nullopt);
  EXPECT_EQ(without.cwd, std::nullopt);
  EXPECT_EQ(without.startedAtMs, brokerItems(*broker).nowMs());
  // The trace took both outputs as steps.
  EXPECT_EQ(broker->threads().find("t")->traces.at("turn").steps.size(), 2u);
}

TEST_F(HostCodexBrokerTest, SideChatTextGoesIntoItsReply) {
  brokerThreads(*broker).sideChats()["side"] = Broker::SideChatState{
      .parentThreadID = "parent", .sideThreadID = "side", .question = "Why?", .isStreaming = true};
  broker->bufferDelta("side", "st", "r", Target::reasoningSummary, "think");
  broker->bufferDelta("side", "st", "m", Target::finalMessage, "Because.");
  broker->flushDeltas(std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{"sideReply parent answer= steps=1", "sideReply parent answer=Because. steps=1"}));
  const auto& reply = std::get<Broker::SideReply>(events[1]).reply;
  EXPECT_TRUE(reply.isStreaming);
  EXPECT_TRUE(reply.trace->hasFinalAnswer);
  EXPECT_EQ(reply.question, "Why?");
  EXPECT_FALSE(broker->threads().contains("side"));
}

TEST_F(HostCodexBrokerTest, DeltaForAnUnknownThreadRegistersIt) {
  broker->bufferDelta("new", "turn", "m", Target::finalMessage, "hi");
  EXPECT_FALSE(broker->threads().contains("new"));
  loop.advance(milliseconds(60));
  const Broker::ThreadState* state = broker->threads().find("new");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_EQ(state->settings.threadID, "new");
}

TEST_F(HostCodexBrokerTest, StopDropsEverythingWithoutAnEvent) {
  addStep("t", "turn", "cmd1");
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "lost");
  brokerApprovals(*broker).records().tryEmplace(Uuid::random(), Broker::PendingApprovalRecord{.threadID = "t"});
  test::TempFolder folder;
  std::ofstream(folder / "rollout.jsonl") << "";
  brokerThreads(*broker).state("t").watcher =
      std::make_unique<RolloutTailWatcher>("t", (folder / "rollout.jsonl").string(), [](RolloutTailWatcher::Event) {});
  brokerThreads(*broker).state("t").watcher->start();

  broker->stop();
  loop.advance(milliseconds(100));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(broker->threads().empty());
  EXPECT_TRUE(brokerApprovals(*broker).records().empty());
  EXPECT_TRUE(brokerItems(*broker).deltaOrder().empty());
  EXPECT_EQ(brokerItems(*broker).pendingDeltaBytes(), 0u);
  EXPECT_TRUE(brokerConnection(*broker).isStopped());
  EXPECT_FALSE(broker->isMonitoringSharedCatalog());
}

TEST_F(HostCodexBrokerTest, ACallbackThatStopsTheBrokerEndsTheFlush) {
  broker->onEvent = [this](Broker::Event event) {
    events.push_back(std::move(event));
    broker->stop();
  };
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "one");
  broker->bufferDelta("t", "turn", "m2", Target::finalMessage, "two");
  broker->flushDeltas(std::nullopt);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(HostCodexBrokerTest, BrokerGoneWithAFlushPendingRunsNothing) {
  auto seen = std::make_shared<int>(0);
  broker->onEvent = [seen](Broker::Event) { ++*seen; };
  broker->bufferDelta("t", "turn", "m1", Target::finalMessage, "pending");
  broker.reset();
  loop.advance(milliseconds(100));
  EXPECT_EQ(*seen, 0);
}

TEST_F(HostCodexBrokerTest, ThreadStateRegistersAndKeepsAKnownFolder) {
  Broker::ThreadState& fresh = brokerThreads(*broker).state("t");
  EXPECT_FALSE(fresh.subscribed);
  EXPECT_EQ(fresh.ownerKind, "ours");
  EXPECT_EQ(fresh.settings.ownerKind, "ours");
  EXPECT_EQ(fresh.settings.isWorktree, false);
  EXPECT_EQ(&brokerThreads(*broker).state("t"), &fresh);

  brokerThreads(*broker).state("t", "/a");
  EXPECT_EQ(fresh.cwd, "/a");
  EXPECT_EQ(fresh.settings.cwd, "/a");
  brokerThreads(*broker).state("t", "/b");
  EXPECT_EQ(fresh.cwd, "/a");
  brokerThreads(*broker).state("u", "/b");
  EXPECT_EQ(broker->threads().find("u")->settings.cwd, "/b");

  EXPECT_EQ(broker->liveSettings("unknown"), std::nullopt);
  EXPECT_FALSE(broker->threads().contains("unknown"));
  EXPECT_EQ(broker->liveSettings("t")->cwd, "/a");

  // Threads iterate in the order they were registered.
  std::vector<std::string> order;
  for (const auto& [id, state] : broker->threads()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"t", "u"}));
}

TEST_F(HostCodexBrokerTest, QueriesOverTurnsAndQueues) {
  brokerThreads(*broker).state("idle").activeTurnID = "";
  Broker::ThreadState& busy = brokerThreads(*broker).state("busy");
  busy.activeTurnID = "turn";
  EXPECT_EQ(broker->runningThreadIDs(), (std::set<std::string>{"busy"}));
  EXPECT_EQ(broker->activeTurnSnapshot("idle"), std::nullopt);
  EXPECT_EQ(broker->activeTurnSnapshot("unknown"), std::nullopt);

  addStep("busy", "turn", "s1");
  busy.archiveTrace("turn", 1);
  addStep("busy", "turn", "s2");
  busy.archiveTrace("turn", 2);
  addStep("busy", "turn", "s3");
  busy.streamingAssistants["turn"] = {{"m", "text", 3, false}};
  const auto snapshot = broker->activeTurnSnapshot("busy");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->traces.size(), 3u);
  EXPECT_EQ(snapshot->traces[0].segmentIndex, 0);
  EXPECT_EQ(snapshot->traces[2].segmentIndex, 2);
  EXPECT_EQ(snapshot->traces[2].steps.at(0).id, "s3");
  EXPECT_EQ(snapshot->assistantMessages.size(), 1u);

  busy.queue = {{"q1", "", "always shown"}, {"q2", "AB-CD", "bridged"}, {"q3", "ef", "mine"}};
  EXPECT_EQ(broker->visibleQueue("busy").size(), 3u);
  busy.bridgedClientMessageIDs = {"ab-cd"};
  const auto visible = broker->visibleQueue("busy");
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].id, "q1");
  EXPECT_EQ(visible[1].id, "q3");
  EXPECT_TRUE(broker->visibleQueue("unknown").empty());
}

TEST_F(HostCodexBrokerTest, SegmentsWithoutStepsAreDroppedNotArchived) {
  Broker::ThreadState& state = brokerThreads(*broker).state("t");
  state.currentTrace("turn", 1);  // segment 0, sequence 1, no step
  EXPECT_EQ(state.archiveTrace("turn", 2), std::nullopt);
  EXPECT_EQ(state.archiveTrace("turn", 2), std::nullopt);
  const ChatTurnTrace& next = state.currentTrace("turn", 3);
  EXPECT_EQ(next.segmentIndex, 0);
  EXPECT_EQ(next.turnSequence, 2);
}

struct ApprovalCase {
  const char* name;
  std::optional<std::string> turn;
  std::optional<std::string> item;
  std::vector<int> closed;  // indexes of the records below, in order
};

TEST_F(HostCodexBrokerTest, PendingApprovalsCloseByThreadTurnOrItemInStoredOrder) {
  // 0: t/turn1/item1, 1: t/no turn, 2: u/turn1, 3: t/turn2/item2, 4: t/turn1/no item
  const std::vector<Broker::PendingApprovalRecord> records = {
      {.id = Uuid::random(), .threadID = "t", .itemID = "item1", .turnID = "turn1"},
      {.id = Uuid::random(), .threadID = "t"},
      {.id = Uuid::random(), .threadID = "u", .turnID = "turn1"},
      {.id = Uuid::random(), .threadID = "t", .itemID = "item2", .turnID = "turn2"},
      {.id = Uuid::random(), .threadID = "t", .turnID = "turn1"},
  };
  const ApprovalCase cases[] = {
      {"all of the thread", std::nullopt, std::nullopt, {0, 1, 3, 4}},
      {"a turn and those without one", "turn1", std::nullopt, {0, 1, 4}},
      {"an item, whatever the turn", "turn2", "item1", {0}},
      {"an unknown item", std::nullopt, "none", {}},
  };
  for (const ApprovalCase& c : cases) {
    events.clear();
    brokerApprovals(*broker).records().clear();
    for (const auto& record : records) brokerApprovals(*broker).records().tryEmplace(record.id, record);
    brokerApprovals(*broker).close("t", c.turn, c.item);
    std::vector<std::string> expected;
    for (int i : c.closed) expected.push_back("approvalClosed t " + records[i].id.toString());
    EXPECT_EQ(lines(), expected) << c.name;
    EXPECT_EQ(brokerApprovals(*broker).records().size(), records.size() - c.closed.size()) << c.name;
  }
  // Prompts of one thread, in stored order.
  brokerApprovals(*broker).records().clear();
  for (auto record : records) {
    record.prompt.id = record.id;
    brokerApprovals(*broker).records().tryEmplace(record.id, record);
  }
  const auto prompts = broker->pendingApprovalPrompts("t");
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_EQ(prompts[3].id, records[4].id);
}

// Every delta the real app-server streamed in the recorded turns goes
// through the buffer; per item, what leaves adds up to the completed text,
// and the turn's deltas are numbered 1..n.
TEST_F(HostCodexBrokerTest, RecordedDeltasAddUpToTheCompletedItems) {
  std::map<std::string, std::string> expected;  // thread/item/target -> completed text
  std::map<std::string, std::string> sent;
  std::map<std::string, std::vector<std::int64_t>> seqs;  // per turn
  std::map<std::string, Target> messageTargets;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::testData() / "codex/items")) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    std::istringstream text(test::readFile(entry.path()));
    for (std::string raw; std::getline(text, raw);) {
      const Json message = parseJson(raw);
      const std::string method = message.value("method", "");
      const Json& p = message.at("params");
      const auto str = [&p](const char* key) { return p.value(key, std::string()); };
      if (method == "item/started" && p["item"].value("type", "") == "agentMessage") {
        const bool commentary = p["item"]["phase"].is_string() && p["item"]["phase"] == "commentary";
        messageTargets[p["item"].value("id", "")] = commentary ? Target::commentary : Target::finalMessage;
      } else if (method == "item/agentMessage/delta") {
        broker->bufferDelta(str("threadId"), str("turnId"), str("itemId"), messageTargets.at(str("itemId")),
                            str("delta"));
      } else if (method == "item/reasoning/summaryTextDelta") {
        broker->bufferDelta(str("threadId"), str("turnId"), str("itemId"), Target::reasoningSummary, str("delta"));
      } else if (method == "item/reasoning/textDelta") {
        broker->bufferDelta(str("threadId"), str("turnId"), str("itemId"), Target::reasoningText, str("delta"));
      } else if (method == "item/completed") {
        broker->flushDeltas(str("threadId"));
        const Json& item = p["item"];
        const std::string id = str("threadId") + "/" + item.value("id", "");  // ids repeat across recordings
        if (item["type"] == "agentMessage") expected[id + "/message"] = item.value("text", "");
        if (item["type"] == "reasoning") {
          for (const Json& s : item["summary"]) expected[id + "/summary"] += s.get<std::string>();
          for (const Json& c : item["content"]) expected[id + "/text"] += c.get<std::string>();
          if (expected[id + "/text"].empty()) expected.erase(id + "/text");
        }
      }
    }
  }
  ASSERT_GE(files, 10u);
  broker->flushDeltas(std::nullopt);
  for (const auto& event : events) {
    const auto* delta = std::get_if<Broker::StreamDelta>(&event);
    if (delta == nullptr) continue;  // the reasoning's segment, archived by the answer
    const auto& payload = delta->payload;
    const char* part = payload.target == Target::reasoningSummary ? "/summary"
                       : payload.target == Target::reasoningText  ? "/text"
                                                                  : "/message";
    sent[delta->threadID + "/" + payload.itemID + part] += payload.delta;
    seqs[payload.turnID].push_back(payload.seq);
  }
  EXPECT_EQ(sent, expected);
  for (const auto& [turn, numbers] : seqs) {
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i + 1)) << turn;
  }
}

}  // namespace
}  // namespace hx
