// The thread snapshot parser and its single-value rules, history pages cut
// out of a snapshot, and the stored turn patches.

#include "host/codex/cli/studio_cli_thread_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_turn_patch.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using namespace StudioThreadItems;
using Snapshot = StudioCLIThreadSnapshot;
using test::TempFolder;

TEST(StudioThreadItems, TimestampRule) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"seconds", 1700000000, 1700000000000},
      {"milliseconds", 1700000000123LL, 1700000000123},
      {"fractional seconds", 1700000000.25, 1700000000250},
      {"numeric string with blanks", " 1700000000.5 ", 1700000000500},
      {"millisecond string", "1700000000123", 1700000000123},
      {"zero", 0, std::nullopt},
      {"negative", -5, std::nullopt},
      {"string zero", "0", std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"date-time with fraction", "2024-01-02T03:04:05.123Z", 1704164645123},
      {"date-time without fraction", "2024-01-02T03:04:05Z", 1704164645000},
      {"word", "yesterday", std::nullopt},
      {"blank", "  ", std::nullopt},
      {"beyond 64 bits (float)", 1e300, std::nullopt},
      {"beyond 64 bits (unsigned)", 18446744073709551615ULL, std::nullopt},
      {"beyond 64 bits (string)", "1e30", std::nullopt},
      {"object", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(timestampMs(&c.value), c.expected) << c.name;
  EXPECT_EQ(timestampMs(nullptr), std::nullopt);
  EXPECT_EQ(uuidV7TimestampMs("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"), 1720699765716);
}

TEST(StudioThreadItems, FirstPresentKeyDecides) {
  const Json turn = Json::parse(R"({"status":"completed","completedAtMs":null,"completedAt":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(finishedStatus(turn), std::nullopt);
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"status":"completed","completedAt":"2024-01-02T03:04:05Z"})", "completed"},
      {R"({"status":"interrupted","completed_at":1700000000})", "interrupted"},
      {R"({"status":"failed","completedAtMs":1700000000000})", "failed"},
      {R"({"status":"completed"})", std::nullopt},
      {R"({"status":"inProgress","completedAtMs":1700000000000})", std::nullopt},
      {R"({"status":"completed","completedAtMs":true})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(finishedStatus(Json::parse(c.json)), c.expected) << c.json;
}

TEST(StudioThreadItems, UserTextAndVoiceTags) {
  const std::pair<std::string, std::optional<std::string>> visible[] = {
      {"  hello \n", "hello"},
      {"   ", std::nullopt},
      {"x <realtime_transcript_tail> y", std::nullopt},
      {"<source>transcript_tail_flush</source>", std::nullopt},
      {"<realtime_delegation><input>  fix the build  </input></realtime_delegation>", "fix the build"},
      {"<realtime_delegation><input> </input></realtime_delegation>", std::nullopt},
      {" <realtime_delegation> no tags ", "<realtime_delegation> no tags"},
      {"<realtime_delegation><input>open", "<realtime_delegation><input>open"},
  };
  for (const auto& [text, expected] : visible) EXPECT_EQ(visibleUserText(text), expected) << text;
  const std::pair<std::string, std::string> tags[] = {
      {"  [STATUS]  working on it ", "working on it"},
      {"[ANALYSIS][STATUS] x", "[STATUS] x"},
      {"done [COMPLETE]", "done [COMPLETE]"},
      {"[status] lower", "[status] lower"},
  };
  for (const auto& [text, expected] : tags) EXPECT_EQ(strippingVoiceTag(text), expected) << text;
}

ChatTraceStep stepWithDetail(std::size_t index, std::size_t detailBytes) {
  ChatTraceStep step;
  step.id = "s" + std::to_string(index);
  step.detail = std::string(detailBytes, 'a');
  return step;
}

std::int64_t traceSize(const std::vector<ChatTraceStep>& steps) {
  std::int64_t size = 0;
  for (const ChatTraceStep& s : steps) size += static_cast<std::int64_t>(s.title.size() + s.detail.size() + 64);
  return size;
}

TEST(StudioThreadItems, TraceCompaction) {
  std::vector<ChatTraceStep> ten;
  for (std::size_t i = 0; i < 10; ++i) ten.push_back(stepWithDetail(i, 4000));
  ASSERT_EQ(traceSize(ten), 40640);
  const std::vector<ChatTraceStep> cut = compactedTraceSteps(ten);
  ASSERT_EQ(cut.size(), 10u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cut[i].detail, std::string(240, 'a') + "\n\u2026") << i;
  for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(cut[i].detail.size(), 4000u) << i;
  EXPECT_EQ(traceSize(cut), 25616);

  std::vector<ChatTraceStep> sixty;
  for (std::size_t i = 0; i < 60; ++i) sixty.push_back(stepWithDetail(i, 1000));
  const std::vector<ChatTraceStep> kept = compactedTraceSteps(sixty);
  ASSERT_EQ(kept.size(), 48u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(kept[i].id, "s" + std::to_string(i));
  for (std::size_t i = 12; i < 48; ++i) EXPECT_EQ(kept[i].id, "s" + std::to_string(i + 12));

  std::vector<ChatTraceStep> small;
  for (std::size_t i = 0; i < 60; ++i) small.push_back(stepWithDetail(i, 100));
  EXPECT_EQ(compactedTraceSteps(small), small);
}

TEST(StudioThreadItems, EstimatedThreadStart) {
  struct Case {
    std::optional<std::int64_t> created, firstStart, updated;
    std::size_t turns;
    std::int64_t expected;
  };
  const Case cases[] = {
      {7, 9000, 20000, 3, 7},
      {std::nullopt, 9000, 20000, 3, 8000},
      {std::nullopt, 500, 20000, 3, 1},
      {std::nullopt, std::nullopt, 20000, 3, 5000},
      {std::nullopt, std::nullopt, 20000, 5, 1},
      {std::nullopt, std::nullopt, std::nullopt, 0, 1000000 - 5000},
      {std::nullopt, std::nullopt, std::nullopt, 300, 1000000 - 1500000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(estimatedThreadStartMs(c.created, c.firstStart, c.updated, c.turns, 1000000), c.expected);
}

TEST(StudioThreadItems, FileChangePatchText) {
  const Json items = Json::parse(R"([
    {"type":"fileChange","status":"completed","changes":[
      {"path":"a.txt","kind":{"type":"add"},"diff":"hello\n"},
      {"path":"b.txt","kind":{"type":"update"}},
      {"path":"c.txt","kind":{"type":"update","move_path":"d.txt"},"diff":"@@ -1 +1 @@\n-x\n+y\n"}]},
    {"type":"fileChange","status":"failed","changes":[{"path":"e.txt","kind":{"type":"add"},"diff":"no\n"}]},
    {"type":"commandExecution","status":"completed"}])");
  const std::string text = fileChangePatchText(items);
  EXPECT_NE(text.find("a.txt"), std::string::npos);
  EXPECT_NE(text.find("d.txt"), std::string::npos);
  EXPECT_EQ(text.find("b.txt"), std::string::npos);
  EXPECT_EQ(text.find("e.txt"), std::string::npos);
  EXPECT_EQ(fileChangePatchText(Json::array()), "");

  // Once the text passes the preview limit, later changes are not read.
  Json big = Json::array();
  for (int i = 0; i < 3; ++i)
    big.push_back({{"type", "fileChange"},
                   {"status", "completed"},
                   {"changes", {{{"path", "f" + std::to_string(i)}, {"kind", {{"type", "add"}}}, {"diff", std::string(60000, 'x') + "\n"}}}}});
  const std::string cut = fileChangePatchText(big);
  EXPECT_EQ(cut.find("f2"), std::string::npos);
  EXPECT_NE(cut.find("showing the first 96 KiB"), std::string::npos);
}

Snapshot parse(const Json& thread, bool fullHistory, bool includeChanges = false, Snapshot::Sources sources = {}) {
  if (!sources.nowMs) sources.nowMs = [] { return std::int64_t{1'800'000'000'000}; };
  return Snapshot::parse(thread, "thr_1", fullHistory, includeChanges, sources);
}

Json message(const std::string& id, const std::string& text, const std::string& phase = "final_answer",
             std::optional<std::int64_t> startedAtMs = std::nullopt) {
  Json item = {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", phase}};
  if (startedAtMs) item["startedAtMs"] = *startedAtMs;
  return item;
}

Json command(const std::string& id, std::int64_t startedAtMs) {
  return {{"type", "commandExecution"}, {"id", id}, {"command", "ls"}, {"status", "completed"},
          {"aggregatedOutput", "out"}, {"exitCode", 0}, {"startedAtMs", startedAtMs}};
}

TEST(StudioCLIThreadSnapshot, FinishedTurnWithFullHistoryFoldsCommentaryIntoOneTrace) {
  const Json thread = {
      {"name", "  Fix\n the   build  "},
      {"createdAt", 1700000000},
      {"turns",
       {{{"id", "turn_1"},
         {"status", "completed"},
         {"startedAtMs", 1700000001000},
         {"completedAtMs", 1700000009000},
         {"items",
          {{{"type", "userMessage"}, {"id", "u1"}, {"content", {{{"type", "text"}, {"text", "please"}}}}},
           message("c1", "**Looking** at it\nmore", "commentary", 1700000002000),
           command("cmd1", 1700000003000),
           message("c2", "Running tests", "commentary", 1700000004000),
           message("a1", "Done.", "final_answer", 1700000005000)}}}}}};
  const Snapshot s = parse(thread, true);
  EXPECT_EQ(s.title, "Fix the build");
  EXPECT_EQ(s.updatedAtMs, 1700000009000);
  ASSERT_EQ(s.turns.size(), 1u);
  const Snapshot::Turn& turn = s.turns[0];
  EXPECT_EQ(turn.finishedStatus, "completed");
  ASSERT_EQ(turn.items.size(), 3u);
  EXPECT_EQ(turn.items[0].role, "user");
  EXPECT_EQ(turn.items[0].sequence, 0);
  EXPECT_EQ(turn.items[1].role, "trace");
  EXPECT_EQ(turn.items[1].sequence, 1);
  EXPECT_EQ(turn.items[2].role, "assistant");
  EXPECT_EQ(turn.items[2].text, "Done.");
  EXPECT_EQ(turn.items[2].sequence, 2);
  EXPECT_EQ(turn.items[2].timestampMs, 1700000005000);
  ASSERT_TRUE(turn.trace);
  EXPECT_TRUE(turn.trace->hasFinalAnswer);
  EXPECT_EQ(turn.trace->turnStatus, ChatTraceStepStatus::completed);
  ASSERT_EQ(turn.trace->steps.size(), 3u);
  EXPECT_EQ(turn.trace->steps[0].kind, ChatTraceStepKind::commentary);
  EXPECT_EQ(turn.trace->steps[0].title, "Looking at it");
  EXPECT_EQ(turn.trace->steps[1].id, "cmd1");
  EXPECT_EQ(turn.trace->steps[2].detail, "Running tests");
  EXPECT_EQ(turn.items[1].turnTrace, turn.trace);
}

TEST(StudioCLIThreadSnapshot, RunningTurnCutsTraceSegmentsBeforeAnswers) {
  const Json thread = {
      {"createdAt", 1700000000},
      {"turns",
       {{{"id", "turn_1"},
         {"status", "inProgress"},
         {"startedAtMs", 1700000001000},
         {"items",
          {command("cmd1", 1700000002000), message("c1", "Next", "commentary"), command("cmd2", 1700000004000)}}}}}};
  const Snapshot s = parse(thread, true);
  ASSERT_EQ(s.turns.size(), 1u);
  const auto& items = s.turns[0].items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].role, "trace");
  EXPECT_EQ(items[0].sequence, 1);
  EXPECT_TRUE(items[0].turnTrace->hasFinalAnswer);
  EXPECT_EQ(items[0].timestampMs, 1700000002000);
  EXPECT_EQ(items[1].role, "assistant");
  EXPECT_TRUE(items[1].isCommentary);
  EXPECT_EQ(items[1].sequence, 2);
  EXPECT_EQ(items[2].role, "trace");
  EXPECT_EQ(items[2].sequence, 3);
  EXPECT_EQ(items[2].turnTrace->segmentIndex, 1);
  EXPECT_EQ(items[2].turnTrace->turnStatus, ChatTraceStepStatus::running);
  EXPECT_FALSE(items[2].turnTrace->completedAtMs);
  EXPECT_EQ(s.turns[0].finishedStatus, std::nullopt);
}

TEST(StudioCLIThreadSnapshot, NoLineOfATurnIsDatedBeforeTheMessageThatAskedForIt) {
  // The turn starts on a whole second; its message came 625 ms later.
  const Json asked = {{"type", "userMessage"},
                      {"id", "u1"},
                      {"startedAtMs", 1700000001625},
                      {"content", {{{"type", "text"}, {"text", "please"}}}}};
  const struct {
    const char* name;
    std::string status;
    Json items;
    std::vector<std::pair<std::string, std::int64_t>> lines;  // role, timestamp
  } cases[] = {
      {"a finished turn: its one trace sits at the turn's start",
       "completed",
       Json::array({asked, message("c1", "Looking", "commentary"), command("cmd1", 0),
                    message("a1", "Done.", "final_answer", 1700000003000)}),
       {{"user", 1700000001625}, {"trace", 1700000001625}, {"assistant", 1700000003000}}},
      {"a running turn: a step without a time of its own",
       "inProgress",
       Json::array({asked, command("cmd1", 0), message("a1", "Next", "commentary")}),
       {{"user", 1700000001625}, {"trace", 1700000001625}, {"assistant", 1700000001625}}},
      {"lines dated after the message keep their times",
       "inProgress",
       Json::array({asked, command("cmd1", 1700000002000)}),
       {{"user", 1700000001625}, {"trace", 1700000002000}}},
  };
  for (const auto& c : cases) {
    const Json thread = {{"createdAt", 1700000000},
                         {"turns",
                          {{{"id", "turn_1"},
                            {"status", c.status},
                            {"startedAtMs", 1700000001000},
                            {"completedAtMs", 1700000009000},
                            {"items", c.items}}}}};
    const Snapshot s = parse(thread, true);
    ASSERT_EQ(s.turns.size(), 1u) << c.name;
    std::vector<std::pair<std::string, std::int64_t>> lines;
    for (const auto& item : s.turns[0].items) lines.emplace_back(item.role, item.timestampMs);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(StudioCLIThreadSnapshot, ShortHistoryKeepsOnlyUserAndFinalTexts) {
  const Json thread = {
      {"turns",
       {{{"id", "turn_1"},
         {"items",
          {{{"type", "userMessage"}, {"content", {{{"type", "image"}, {"url", "x"}}}}},
           {{"type", "userMessage"}, {"content", {{{"type", "localImage"}, {"path", "/tmp/b.png"}}}}},
           {{"type", "userMessage"},
            {"clientId", "6f1c1d0e-8a1b-4c2d-9e3f-a0b1c2d3e4f5"},
            {"content", {{{"type", "text"}, {"text", std::string(12005, 'u')}}}}},
           {{"type", "userMessage"}, {"content", {{{"type", "text"}, {"text", "<realtime_transcript_tail>"}}}}},
           message("c", "thinking", "commentary"),
           command("cmd", 0),
           message("a", " [STATUS] On it ")}}},
        {{"id", "turn_empty"}, {"items", {command("cmd", 0)}}}}}};
  const Snapshot s = parse(thread, false);
  ASSERT_EQ(s.turns.size(), 1u);
  const auto& t = s.turns[0];
  ASSERT_EQ(t.items.size(), 4u);
  EXPECT_EQ(t.items[0].sequence, -1);
  EXPECT_EQ(t.items[0].text, "");
  EXPECT_EQ(t.items[0].imageNames, std::vector<std::string>{"Image"});
  EXPECT_EQ(t.items[1].sequence, -2);
  EXPECT_EQ(t.items[1].imageNames, std::vector<std::string>{"b.png"});
  EXPECT_EQ(t.items[2].text.size(), 12000u);
  EXPECT_EQ(t.items[2].clientID, Uuid::parse("6f1c1d0e-8a1b-4c2d-9e3f-a0b1c2d3e4f5"));
  EXPECT_EQ(t.items[2].stableID("thr_1", "turn_1"), *t.items[2].clientID);
  EXPECT_EQ(t.items[3].text, "On it");
  EXPECT_EQ(t.items[3].sequence, 1);
  EXPECT_EQ(t.roleTexts().back(), (std::pair<std::string, std::string>{"assistant", "On it"}));
}

TEST(StudioCLIThreadSnapshot, TimesWithoutAnyTimeKeys) {
  // No thread or turn times: the estimate comes from the update time (here
  // the catalog's); a non-v7 turn id starts 1 s after the previous turn.
  Snapshot::Sources sources;
  sources.threadUpdatedAtMs = [](std::string_view id) -> std::optional<std::int64_t> {
    return id == "thr_1" ? std::optional<std::int64_t>(20000) : std::nullopt;
  };
  const Json thread = {
      {"turns",
       {{{"id", "t1"}, {"items", {{{"type", "userMessage"}, {"content", {{{"type", "text"}, {"text", "a"}}}}}, message("m", "b")}}},
        {{"id", "t2"}, {"items", {message("m2", "c")}}},
        {{"id", "t3"}, {"items", Json::array()}}}}};
  const Snapshot s = parse(thread, false, false, sources);
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(s.turns[0].startedAtMs, 6000);  // 20000 - 3 x 5000 = 5000, + 1000
  EXPECT_EQ(s.turns[0].items[0].timestampMs, 6000);
  EXPECT_EQ(s.turns[0].items[1].timestampMs, 6001);
  EXPECT_EQ(s.turns[0].completedAtMs, 6500);
  EXPECT_EQ(s.turns[1].startedAtMs, 6501 + 1000);
  EXPECT_EQ(s.updatedAtMs, 20000);

  // An unreadable "createdAt" hides "created_at"; the id's v7 time is used.
  const Json byID = {{"createdAt", "soon"}, {"created_at", 1}, {"turns", {{{"id", "x"}, {"items", {message("m", "b")}}}}}};
  const Snapshot v7 = Snapshot::parse(byID, "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", false, false, {});
  EXPECT_EQ(v7.turns.at(0).startedAtMs, 1720699765716 + 1000);
}

TEST(StudioCLIThreadSnapshot, ChangesLines) {
  TempFolder data;
  const Json fileChange = {{"type", "fileChange"}, {"status", "completed"},
                           {"changes", {{{"path", "a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "x\n"}}}}};
  const Json thread = {{"turns",
                        {{{"id", "turn_1"}, {"startedAtMs", 1700000000000}, {"items", {fileChange}}},
                         {{"id", "turn_2"}, {"startedAtMs", 1700000100000}, {"items", Json::array()}}}}};
  StudioTurnPatch::save(data.path(), "thr_1", "turn_2", {.text = "stored", .revision = 4});
  Snapshot::Sources sources;
  sources.turnPatch = [&](std::string_view thread, std::string_view turn) {
    return StudioTurnPatch::load(data.path(), thread, turn);
  };
  const Snapshot s = parse(thread, true, true, sources);
  ASSERT_EQ(s.turns.size(), 2u);
  const auto& first = s.turns[0].items.back();
  EXPECT_EQ(first.role, "changes");
  EXPECT_EQ(first.sequence, 0);
  EXPECT_NE(first.text.find("a.txt"), std::string::npos);
  EXPECT_EQ(first.changeRevision, std::nullopt);
  EXPECT_EQ(first.timestampMs, s.turns[0].completedAtMs);
  ASSERT_EQ(s.turns[1].items.size(), 1u);
  EXPECT_EQ(s.turns[1].items[0].text, "stored");
  EXPECT_EQ(s.turns[1].items[0].changeRevision, 4);
  EXPECT_EQ(s.turns[1].items[0].stableID("thr_1", "turn_2"), ChatLine::stableID("thr_1", "turn_2", 0, "changes"));
  // Without changes the file change is a trace step only, and the empty turn is left out.
  EXPECT_EQ(parse(thread, true, false, sources).turns.size(), 1u);
}

// A snapshot of turns holding `lines` assistant lines each (sequences 1…).
Snapshot linesSnapshot(const std::vector<int>& lines) {
  Json turns = Json::array();
  for (std::size_t t = 0; t < lines.size(); ++t) {
    Json items = Json::array();
    for (int i = 0; i < lines[t]; ++i) items.push_back(message("m" + std::to_string(i), "line " + std::to_string(i)));
    turns.push_back({{"id", "turn_" + std::to_string(t)}, {"status", "inProgress"}, {"items", items}});
  }
  return parse({{"name", "paged"}, {"turns", turns}}, true);
}

std::vector<std::pair<std::string, std::int64_t>> pageLines(const Snapshot& page) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& turn : page.turns)
    for (const auto& item : turn.items) out.emplace_back(turn.id, item.sequence);
  return out;
}

TEST(StudioThreadItems, HistoryPages) {
  struct Case {
    const char* name;
    std::vector<int> turns;
    std::optional<ChatHistoryCursor> cursor;
    std::size_t lines;
    std::pair<std::string, std::int64_t> first, last;
    std::optional<ChatHistoryCursor> next;
  };
  const Case cases[] = {
      {"25 lines, first page", {25}, std::nullopt, 20, {"turn_0", 6}, {"turn_0", 25},
       ChatHistoryCursor{.turn = "turn_0", .role = "assistant", .sequence = 5}},
      {"25 lines, second page", {25}, ChatHistoryCursor{.turn = "turn_0", .role = "assistant", .sequence = 5}, 5,
       {"turn_0", 1}, {"turn_0", 5}, std::nullopt},
      {"3 x 10", {10, 10, 10}, std::nullopt, 20, {"turn_1", 1}, {"turn_2", 10},
       ChatHistoryCursor{.turn = "turn_0", .role = "assistant", .sequence = 10}},
      {"cursor on the third line", {10}, ChatHistoryCursor{.turn = "turn_0", .role = "assistant", .sequence = 3}, 3,
       {"turn_0", 1}, {"turn_0", 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Snapshot snapshot = linesSnapshot(c.turns);
    const std::optional<Snapshot> page = buildHistoryPage(snapshot, "thr_1", c.cursor, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << c.name;
    const auto lines = pageLines(*page);
    ASSERT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_EQ(lines.front(), c.first) << c.name;
    EXPECT_EQ(lines.back(), c.last) << c.name;
    EXPECT_EQ(page->historyCursor, c.next) << c.name;
    EXPECT_EQ(page->title, "paged");
  }
  const Snapshot three = linesSnapshot({10, 10, 10});
  EXPECT_FALSE(buildHistoryPage(three, "thr_1", ChatHistoryCursor{.turn = "gone", .role = "assistant", .sequence = 1},
                                std::nullopt, std::nullopt));
  // Head stop: the device already holds turn_2's line 4; the page ends after turn_2.
  const Uuid head = three.turns[2].items[3].stableID("thr_1", "turn_2");
  const auto stopped = buildHistoryPage(three, "thr_1", std::nullopt, head, std::string("turn_2"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(pageLines(*stopped).size(), 10u);
  EXPECT_EQ(stopped->historyCursor, std::nullopt);
  // The head line in another turn does not stop the walk.
  const auto full = buildHistoryPage(three, "thr_1", std::nullopt, head, std::string("turn_1"));
  EXPECT_EQ(pageLines(*full).size(), 20u);
}

TEST(StudioTurnPatch, StoreFiles) {
  TempFolder home;
  const auto file = StudioTurnPatch::fileURL(home.path(), "thr_1", "turn_1");
  EXPECT_EQ(file, home.path() / "Halvix" / "TurnChanges" / "B53BCA0D-1E92-5B38-AEB4-C18238B55C80");
  EXPECT_NE(StudioTurnPatch::fileURL(home.path(), "thr_1", "turn_2"), file);
  EXPECT_EQ(StudioTurnPatch::load(home.path(), "thr_1", "turn_1"), std::nullopt);

  StudioTurnPatch::save(home.path(), "thr_1", "turn_1", {.text = "two", .revision = 2});
  StudioTurnPatch::save(home.path(), "thr_1", "turn_1", {.text = "one", .revision = 1});
  EXPECT_EQ(StudioTurnPatch::load(home.path(), "thr_1", "turn_1"), (StudioTurnPatch{.text = "one", .revision = 1}));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  for (const auto& folder : {home.path() / "Halvix", file.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  std::ifstream in(file);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, R"({"text":"one","revision":1})");

  for (const char* bad : {R"({"text":"x"})", "not json", R"({"text":"x","revision":"1"})"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_EQ(StudioTurnPatch::load(home.path(), "thr_1", "turn_1"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace hx
