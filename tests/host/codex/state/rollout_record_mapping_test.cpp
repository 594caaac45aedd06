#include "host/codex/state/rollout_record_mapping.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "tests/host/codex/support/rollout_events.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using test::describe;

std::vector<std::string> mapAll(RolloutRecordMapping& mapping, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (auto event = mapping.processRecord(line)) out.push_back(describe(*event));
  }
  return out;
}

// Records, written short.
std::string eventRecord(const std::string& payload) {
  return R"({"type":"event_msg","payload":)" + payload + "}";
}
std::string responseRecord(const std::string& payload, const std::string& timestamp = "2026-12-17T13:20:00.893Z") {
  return R"({"timestamp":")" + timestamp + R"(","type":"response_item","payload":)" + payload + "}";
}
const std::string startT1 = eventRecord(R"({"type":"task_started","turn_id":"t1"})");

struct MappingCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::optional<std::string> turnAfter;
};

TEST(RolloutRecordMapping, TableOfRecords) {
  const std::string patch = R"(*** Begin Patch\n*** Update File: a\n@@\n-one\n+two\n*** Add File: b\n+new\n*** End Patch)";
  const MappingCase cases[] = {
      {"task_started in capitals", {eventRecord(R"({"type":"TASK_STARTED","turn_id":"t1"})")}, {"taskStarted t1"}, "t1"},
      {"task_started with an empty id changes nothing",
       {startT1, eventRecord(R"({"type":"task_started","turn_id":"","turnId":"t2"})")},
       {"taskStarted t1"},
       "t1"},
      {"turnId when turn_id is no string", {eventRecord(R"({"type":"task_started","turn_id":7,"turnId":"t2"})")},
       {"taskStarted t2"}, "t2"},
      {"turn_aborted without an id ends the running turn",
       {startT1, eventRecord(R"({"type":"turn_aborted","reason":"interrupted"})")},
       {"taskStarted t1", "taskComplete t1 interrupted"},
       std::nullopt},
      {"turn_failed", {startT1, eventRecord(R"({"type":"turn_failed"})")}, {"taskStarted t1", "taskComplete t1 failed"},
       std::nullopt},
      {"task_complete without a status",
       {startT1, eventRecord(R"({"type":"task_complete","turn_id":"t1"})")},
       {"taskStarted t1", "taskComplete t1 completed"},
       std::nullopt},
      {"task_completed keeps its status word",
       {eventRecord(R"({"type":"Task_Completed","turnId":"t3","status":"Done"})")},
       {"taskComplete t3 Done"},
       std::nullopt},
      {"an id-less completion without a running turn says nothing", {eventRecord(R"({"type":"task_complete"})")}, {},
       std::nullopt},
      {"a completion of t2 leaves t1 running",
       {startT1, eventRecord(R"({"type":"task_complete","turn_id":"t2"})")},
       {"taskStarted t1", "taskComplete t2 completed"},
       "t1"},
      {"item_completed of the running turn, times as found",
       {startT1,
        eventRecord(R"({"type":"item_completed","item":{"type":"CommandExecution","id":"c1"},"started_at_ms":null,)"
                    R"("startedAtMs":5,"completedAtMs":7.9})")},
       {"taskStarted t1", R"(itemCompleted t1 @none-7 {"id":"c1","type":"CommandExecution"})"},
       "t1"},
      {"item_completed without a turn or an object item",
       {eventRecord(R"({"type":"item_completed","item":{"id":"c1"}})"),
        eventRecord(R"({"type":"item_completed","turn_id":"t1","item":"c1"})")},
       {},
       std::nullopt},
      {"thread_settings_applied, either spelling",
       {eventRecord(R"({"type":"thread_settings_applied","thread_settings":"no","threadSettings":{"model":"m"}})"),
        eventRecord(R"({"type":"thread_settings_applied","settings":{"model":"m"}})")},
       {R"(settingsApplied {"model":"m"})"},
       std::nullopt},
      {"turn_context is emitted whole, with or without a turn",
       {R"({"type":"turn_context","payload":{"model":"m"}})",
        R"({"type":"turn_context","payload":{"turn_id":"t4","model":"n"}})"},
       {R"(settingsApplied {"model":"m"})", R"(settingsApplied {"model":"n","turn_id":"t4"})"},
       "t4"},
      {"a Shell call with JSON text arguments",
       {startT1, responseRecord(R"({"type":"function_call","name":"Shell","call_id":"c1",)"
                                R"("arguments":"{\"command\":[\"ls\",\"-la\"],\"workdir\":\"/tmp/x\"}"})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"command":["ls","-la"],"cwd":"/tmp/x","id":"c1","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"exec_command with arguments that are no JSON",
       {startT1, responseRecord(R"({"type":"function_call","name":"exec_command","call_id":"c1","arguments":"ls"})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"command":"ls","id":"c1","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"cmd wins over command and may be anything; an empty workdir leaves no cwd",
       {startT1, responseRecord(R"({"type":"function_call","name":"container.exec","id":"f1",)"
                                R"("arguments":{"cmd":null,"command":"ls","workdir":"","cwd":"/w"}})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"command":null,"id":"f1","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"a shell call without arguments runs its own name",
       {startT1, responseRecord(R"({"type":"function_call","name":"shell_command","call_id":"c1"})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"command":"shell_command","id":"c1","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"custom apply_patch that updates a and adds b",
       {startT1, responseRecord(R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":")" + patch +
                                R"("})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"changes":[{"path":"a"},{"path":"b"}],"id":"c1","status":"inProgress","type":"fileChange"})"},
       "t1"},
      {"apply_patch as a function call with its input in the arguments",
       {startT1, responseRecord(R"({"type":"function_call","name":"APPLY_PATCH","call_id":"c1","arguments":{"input":")" +
                                patch + R"("}})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"changes":[{"path":"a"},{"path":"b"}],"id":"c1","status":"inProgress","type":"fileChange"})"},
       "t1"},
      {"other tools are MCP tool calls",
       {startT1,
        responseRecord(R"({"type":"function_call","name":"View_Image","call_id":"c1","arguments":"{\"path\":\"p\"}"})"),
        responseRecord(R"({"type":"function_call","name":"raw","call_id":"c2","arguments":"not json"})"),
        responseRecord(R"({"type":"function_call","name":"bare","call_id":"c3"})"),
        responseRecord(R"({"type":"custom_tool_call","name":"grep","call_id":"c4","input":"x"})"),
        responseRecord(R"({"type":"custom_tool_call","name":"","call_id":"c5","input":"x"})")},
       {"taskStarted t1",
        R"(itemStarted t1 @1797513600893 {"arguments":{"path":"p"},"id":"c1","server":"tool","status":"inProgress","tool":"View_Image","type":"mcpToolCall"})",
        R"(itemStarted t1 @1797513600893 {"arguments":"not json","id":"c2","server":"tool","status":"inProgress","tool":"raw","type":"mcpToolCall"})",
        R"(itemStarted t1 @1797513600893 {"arguments":"","id":"c3","server":"tool","status":"inProgress","tool":"bare","type":"mcpToolCall"})",
        R"(itemStarted t1 @1797513600893 {"arguments":"x","id":"c4","server":"tool","status":"inProgress","tool":"grep","type":"mcpToolCall"})"},
       "t1"},
      {"searches",
       {startT1, responseRecord(R"({"type":"web_search_call","id":"w1","action":{"query":"q1"},"query":"other"})"),
        responseRecord(R"({"type":"tool_search_call","id":"w2","arguments":{"query":"q2"}})"),
        responseRecord(R"({"type":"web_search_call","id":"w3","query":"q3"})"),
        responseRecord(R"({"type":"web_search_call","id":"w4"})")},
       {"taskStarted t1", R"(itemStarted t1 @1797513600893 {"id":"w1","query":"q1","status":"inProgress","type":"webSearch"})",
        R"(itemStarted t1 @1797513600893 {"id":"w2","query":"q2","status":"inProgress","type":"toolSearch"})",
        R"(itemStarted t1 @1797513600893 {"id":"w3","query":"q3","status":"inProgress","type":"webSearch"})",
        R"(itemStarted t1 @1797513600893 {"id":"w4","query":"","status":"inProgress","type":"webSearch"})"},
       "t1"},
      {"reasoning copies what it has; an unreadable time is none",
       {startT1, responseRecord(R"({"type":"reasoning","id":"r1","summary":[{"text":"s"}],"content":null})", "soon")},
       {"taskStarted t1", R"(itemStarted t1 @none {"content":null,"id":"r1","status":"inProgress","summary":[{"text":"s"}],"type":"reasoning"})"},
       "t1"},
      {"assistant messages: final ignored, blank commentary ignored, commentary completes and marks its id",
       {startT1,
        responseRecord(R"({"type":"message","role":"assistant","phase":"final_answer","id":"m0","content":[{"text":"Done."}]})"),
        responseRecord(R"({"type":"message","role":"assistant","phase":"commentary","id":"m1","content":[{"text":" \n "}]})"),
        responseRecord(R"({"type":"message","role":"user","phase":"commentary","id":"m2","text":"Hi"})"),
        responseRecord(R"({"type":"message","role":"Assistant","phase":"Commentary","id":"m3","content":[{"text":" Look"},{"output_text":"here"}]})"),
        responseRecord(R"({"type":"function_call","name":"exec_command","id":"m3","arguments":"ls"})")},
       {"taskStarted t1",
        R"(itemCompleted t1 @1797513600893-1797513600893 {"id":"m3","phase":"commentary","text":" Look\nhere","type":"agentMessage"})"},
       "t1"},
      {"a completed item is not started again until the turn changes",
       {startT1, eventRecord(R"({"type":"item_completed","item":{"type":"x","call_id":"c1"}})"),
        responseRecord(R"({"type":"function_call","name":"exec_command","call_id":"c1","arguments":"ls"})"),
        eventRecord(R"({"type":"task_complete","turn_id":"t2"})"),
        responseRecord(R"({"type":"function_call","name":"exec_command","call_id":"c1","arguments":"ls"})")},
       {"taskStarted t1", R"(itemCompleted t1 @none-none {"call_id":"c1","type":"x"})", "taskComplete t2 completed",
        R"(itemStarted t1 @1797513600893 {"command":"ls","id":"c1","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"the message metadata's turn wins, then the payload's",
       {startT1,
        responseRecord(R"({"type":"reasoning","id":"r1","turn_id":"t8","internal_chat_message_metadata_passthrough":{"turn_id":"t9"}})"),
        responseRecord(R"({"type":"reasoning","id":"r2","turnId":"t8","internal_chat_message_metadata_passthrough":{"other":1}})"),
        responseRecord(R"({"type":"reasoning","id":"r3","internal_chat_message_metadata_passthrough":{"turn_id":""}})")},
       {"taskStarted t1", R"(itemStarted t9 @1797513600893 {"id":"r1","status":"inProgress","type":"reasoning"})",
        R"(itemStarted t8 @1797513600893 {"id":"r2","status":"inProgress","type":"reasoning"})"},
       "t1"},
      {"a response item without any turn is ignored",
       {responseRecord(R"({"type":"function_call","name":"exec_command","call_id":"c1","arguments":"ls"})")},
       {},
       std::nullopt},
      {"a tool call without an id gets an upper-case UUID",
       {startT1, responseRecord(R"({"type":"function_call","name":"exec_command","arguments":"ls"})")},
       {"taskStarted t1", R"(itemStarted t1 @1797513600893 {"command":"ls","id":"UUID","status":"inProgress","type":"commandExecution"})"},
       "t1"},
      {"malformed lines", {"", "not json", "[1]", R"({"type":"event_msg"})", R"({"type":"event_msg","payload":"x"})",
                           R"({"type":5,"payload":{}})", eventRecord(R"({"type":7})"), R"({"type":"session_meta","payload":{"id":"t"}})",
                           responseRecord(R"({"type":"function_call_output","call_id":"c1","turn_id":"t1"})"),
                           R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t1"})"},
       {},
       std::nullopt},
  };
  for (const MappingCase& c : cases) {
    RolloutRecordMapping mapping;
    EXPECT_EQ(mapAll(mapping, c.lines), c.events) << c.name;
    EXPECT_EQ(mapping.currentTurnID(), c.turnAfter) << c.name;
  }
}

TEST(RolloutRecordMapping, TurnChangesEmptyTheCompletedItems) {
  RolloutRecordMapping mapping;
  mapAll(mapping, {startT1, eventRecord(R"({"type":"item_completed","item":{"id":"a"}})"),
                   responseRecord(R"({"type":"message","role":"assistant","phase":"commentary","id":"b","text":"x"})")});
  EXPECT_EQ(mapping.completedItemIDs(), (std::unordered_set<std::string>{"a", "b"}));
  mapAll(mapping, {eventRecord(R"({"type":"task_complete","turn_id":"other"})")});
  EXPECT_TRUE(mapping.completedItemIDs().empty());
  mapAll(mapping, {eventRecord(R"({"type":"item_completed","item":{"id":"c"}})"), startT1});
  EXPECT_TRUE(mapping.completedItemIDs().empty());
}

TEST(RolloutRecordMapping, MessageTextAndEntryTexts) {
  EXPECT_EQ(rolloutMessageText(parseJson(R"({"text":"t","content":[{"text":"c"}]})")), "t");
  EXPECT_EQ(rolloutMessageText(parseJson(R"({"text":"","content":[{"text":"a"},{"x":1},{"output_text":"b"}]})")), "a\nb");
  EXPECT_EQ(rolloutMessageText(parseJson(R"({"content":[{"text":"a"},"b"]})")), "");
  EXPECT_EQ(rolloutMessageText(parseJson(R"({"content":"c"})")), "");
  EXPECT_EQ(entryTexts(parseJson(R"([{"text":"a","message":"x"},{"message":"b"},{"other":"c"},{"text":5,"message":"d"}])")),
            (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(entryTexts(parseJson(R"({"text":"a"})")).empty());
}

struct PlanCase {
  const char* name;
  std::vector<std::string> lines;
  RolloutReplayPlan plan;
};

TEST(RolloutRecordMapping, ReplayPlanFindsTheLastSettingsAndTheRunningTurn) {
  const std::string contextT0 = R"({"type":"turn_context","payload":{"turn_id":"t0"}})";
  const std::string contextBare = R"({"type":"turn_context","payload":{"model":"m"}})";
  const std::string settings = eventRecord(R"({"type":"thread_settings_applied","thread_settings":{}})");
  const std::string startA = eventRecord(R"({"type":"task_started","turn_id":"A"})");
  const std::string item = eventRecord(R"({"type":"item_completed","turn_id":"A","item":{"id":"i"}})");
  const std::string endA = eventRecord(R"({"type":"task_complete","turn_id":"A"})");
  const std::string endB = eventRecord(R"({"type":"turn_aborted","turn_id":"B"})");
  const std::string endBare = eventRecord(R"({"type":"turn_failed"})");
  const PlanCase cases[] = {
      {"settings then a running turn", {contextBare, startA, item}, {0, 1}},
      {"a completed turn leaves only the settings", {startA, contextT0, settings, item, endA}, {2, std::nullopt}},
      {"B's completion leaves A running", {startA, item, endB}, {std::nullopt, 0}},
      {"an id-less completion ends it", {startA, endBare}, {}},
      {"a turn_context with a turn starts one when none runs", {contextT0, item}, {0, 0}},
      {"a turn_context inside a running turn only sets the settings", {startA, contextT0}, {1, 0}},
      {"a later task_started replaces the running turn", {startA, eventRecord(R"({"type":"TASK_STARTED","turnId":"C"})")},
       {std::nullopt, 1}},
      {"malformed lines are passed over", {"x", R"({"type":"turn_context"})", settings}, {2, std::nullopt}},
  };
  for (const PlanCase& c : cases) {
    const std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    EXPECT_EQ(planRolloutReplay(views), c.plan) << c.name;
  }
}

// What Codex 0.169.0 writes for a turn with reasoning, a commentary, a command
// in a subfolder, a patch and a final answer, and what the mapping makes of it.
TEST(RolloutRecordMapping, RecordedRolloutOfTwoTurns) {
  std::istringstream file(test::readFile(test::testData() / "codex/rollouts/two-turns.jsonl"));
  RolloutRecordMapping mapping;
  std::vector<RolloutTailWatcher::Event> events;
  for (std::string line; std::getline(file, line);) {
    if (auto event = mapping.processRecord(line)) events.push_back(std::move(*event));
  }
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(test::kindOf(event));
  const std::vector<std::string> expected = {
      "taskStarted", "settingsApplied", "settingsApplied", "itemCompleted UserMessage", "itemCompleted AgentMessage",
      "taskComplete completed",
      // The second turn: the items Codex reports completed are not started
      // again from their response records.
      "taskStarted", "settingsApplied", "itemCompleted UserMessage", "itemCompleted Reasoning",
      "itemCompleted AgentMessage", "itemStarted commandExecution", "itemCompleted CommandExecution",
      "itemStarted fileChange", "itemCompleted FileChange", "itemCompleted AgentMessage", "taskComplete completed"};
  ASSERT_EQ(kinds, expected);

  const auto& command = std::get<RolloutTailWatcher::ItemStarted>(events[11]);
  EXPECT_EQ(command.item.value["command"], "ls");
  EXPECT_EQ(command.item.value["cwd"], "/home/user/project/sub");
  EXPECT_TRUE(command.startedAtMs.has_value());
  const auto& change = std::get<RolloutTailWatcher::ItemStarted>(events[13]);
  EXPECT_EQ(change.item.value["changes"], parseJson(R"([{"path":"a"},{"path":"b"}])"));
  const auto& commentary = std::get<RolloutTailWatcher::ItemCompleted>(events[10]);
  EXPECT_EQ(commentary.item.value["phase"], "commentary");
  EXPECT_EQ(rolloutMessageText(commentary.item.value), "Checking the folder.");
  const auto& started = std::get<RolloutTailWatcher::TaskStarted>(events[6]);
  EXPECT_EQ(std::get<RolloutTailWatcher::TaskComplete>(events[16]).turnID, started.turnID);
  EXPECT_EQ(std::get<RolloutTailWatcher::SettingsApplied>(events[7]).settings.value["model"], "gpt-5.5");
  EXPECT_FALSE(mapping.currentTurnID().has_value());
}

}  // namespace
}  // namespace hx
