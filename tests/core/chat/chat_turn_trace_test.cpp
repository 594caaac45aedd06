#include "core/chat/chat_turn_trace.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Kind = ChatTraceStepKind;
using Status = ChatTraceStepStatus;
using Target = ChatStreamDeltaPayload::Target;

constexpr std::size_t kLimit = ChatTraceStep::detailByteLimit;
const std::string kMarker = "\u2026 (earlier output omitted)";

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

TEST(TruncatedTraceOutput, CutsAtItsLimits) {
  const std::string exact = repeated('a', kLimit);
  EXPECT_EQ(truncatedTraceOutput(exact, kLimit), exact);

  // One byte over: the marker, a line break and the last `limit` bytes.
  const std::string over = "b" + exact;
  const std::string cut = truncatedTraceOutput(over, kLimit);
  EXPECT_EQ(cut, kMarker + "\n" + exact);
  EXPECT_EQ(cut.size(), kLimit + 29);

  // A command line stays above the end of its output.
  const std::string output = "x" + repeated('o', 29999);
  const std::string command = "$ ls\n" + output;
  const std::string kept = truncatedTraceOutput(command, kLimit);
  EXPECT_EQ(kept, "$ ls\n" + kMarker + "\n" + output.substr(output.size() - (kLimit - 28)));
  EXPECT_EQ(kept.size(), kLimit + 6);

  // Without a line break a command gets no head.
  const std::string noBreak = "$ " + repeated('c', kLimit);
  EXPECT_EQ(truncatedTraceOutput(noBreak, kLimit), kMarker + "\n" + noBreak.substr(2));

  // A CR LF pair is no line break of its own: the head ends at the lone one.
  const std::string crlf = "$ a\r\nb\n" + repeated('z', 100);
  EXPECT_EQ(truncatedTraceOutput(crlf, 60), "$ a\r\nb\n" + kMarker + "\n" + repeated('z', 30));

  // A head that leaves no room is not kept.
  const std::string longHead = "$ " + repeated('h', 40) + "\n" + repeated('z', 40);
  EXPECT_EQ(truncatedTraceOutput(longHead, 60),
            kMarker + "\n" + longHead.substr(longHead.size() - 60));
}

TEST(TruncatedTraceOutput, CutInsideACharacterLeavesReplacementCharacters) {
  // "€" is three bytes; keeping the last 5 bytes of "€€" starts one byte into
  // the first one, whose two stray continuation bytes become two U+FFFD.
  EXPECT_EQ(truncatedTraceOutput("\u20AC\u20AC", 5), kMarker + "\n\uFFFD\uFFFD\u20AC");
  EXPECT_EQ(truncatedTraceOutput("\u20AC\u20AC", 4), kMarker + "\n\uFFFD\u20AC");
}

TEST(ChatTraceStep, MakeCutsTheDetailButDecodingKeepsIt) {
  const std::string big = repeated('d', kLimit + 10);
  const auto step = ChatTraceStep::make("s", Kind::commandExecution, Status::running, "t", big);
  EXPECT_EQ(step.detail, kMarker + "\n" + repeated('d', kLimit));

  Json json = ChatTraceStep::make("s", Kind::plan, Status::completed, "", "").toJson();
  json["detail"] = big;
  EXPECT_EQ(ChatTraceStep::fromJson(json).detail, big);
}

TEST(ChatTraceStep, Json) {
  const auto step = ChatTraceStep::make("item", Kind::commandExecution, Status::failed, "ls", "out",
                                        "/w", 2, 15, 1000, 1015);
  EXPECT_EQ(encodeJson(step),
            R"({"id":"item","kind":"commandExecution","status":"failed","title":"ls",)"
            R"("detail":"out","cwd":"/w","exitCode":2,"durationMs":15,"startedAtMs":1000,)"
            R"("completedAtMs":1015})");
  EXPECT_EQ(decodeJson<ChatTraceStep>(encodeJson(step)), step);
  EXPECT_EQ(encodeJson(ChatTraceStep::make("i", Kind::review, Status::running, "", "")),
            R"({"id":"i","kind":"review","status":"running","title":"","detail":""})");

  const std::string base = R"({"id":"i","status":"running","title":"","detail":"")";
  for (const char* kind :
       {"reasoning", "commentary", "plan", "commandExecution", "fileChange", "mcpToolCall",
        "dynamicToolCall", "webSearch", "collabAgent", "review", "compaction"}) {
    const auto decoded = decodeJson<ChatTraceStep>(base + R"(,"kind":")" + kind + "\"}");
    EXPECT_EQ(rawValue(decoded.kind), kind);
  }
  for (const char* refused : {
           R"(,"kind":"shell"})",                  // no such kind
           R"(,"kind":"Plan"})",                   // raw texts are case-sensitive
           R"(,"kind":"plan","exitCode":"1"})",    // wrong type of an optional key
           R"(,"kind":"plan","durationMs":1.5})",  // not an integer
           R"(})",                                 // kind missing
       }) {
    EXPECT_THROW(decodeJson<ChatTraceStep>(base + refused), DecodeError) << refused;
  }
  EXPECT_THROW(decodeJson<ChatTraceStep>(
                   R"({"id":"i","kind":"plan","status":"done","title":"","detail":""})"),
               DecodeError);
  EXPECT_FALSE(decodeJson<ChatTraceStep>(base + R"(,"kind":"plan","cwd":null})").cwd);
}

TEST(ChatTurnTrace, JsonDefaultsAndSegmentID) {
  const auto minimal = decodeJson<ChatTurnTrace>(R"({"turnID":"t1","other":1})");
  EXPECT_EQ(minimal, ChatTurnTrace{.turnID = "t1"});
  EXPECT_EQ(minimal.turnStatus, Status::completed);
  EXPECT_EQ(encodeJson(minimal),
            R"({"turnID":"t1","segmentIndex":0,"turnSequence":0,"steps":[],)"
            R"("turnStatus":"completed","hasFinalAnswer":false,"revision":0})");
  EXPECT_EQ(decodeJson<ChatTurnTrace>(R"({"turnID":"t1","turnStatus":null,"steps":null})"),
            minimal);

  EXPECT_THROW(decodeJson<ChatTurnTrace>(R"({"segmentIndex":1})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatTurnTrace>(R"({"turnID":"t","turnStatus":"paused"})"), DecodeError);
  // One bad step fails the trace that holds it.
  EXPECT_THROW(
      decodeJson<ChatTurnTrace>(
          R"({"turnID":"t","steps":[{"id":"a","kind":"nap","status":"running","title":"","detail":""}]})"),
      DecodeError);

  ChatTurnTrace full{.turnID = "t",
                     .segmentIndex = 3,
                     .turnSequence = 4,
                     .steps = {ChatTraceStep::make("a", Kind::plan, Status::running, "Plan", "x")},
                     .startedAtMs = 10,
                     .completedAtMs = 20,
                     .turnStatus = Status::running,
                     .hasFinalAnswer = true,
                     .revision = 7};
  EXPECT_EQ(decodeJson<ChatTurnTrace>(encodeJson(full)), full);
  EXPECT_EQ(full.segmentID(), "t#seg3");
  EXPECT_EQ(minimal.segmentID(), "t1");
}

TEST(ChatTurnTrace, LiveUntilFinishedOrAnswered) {
  ChatTurnTrace trace{.turnID = "t", .turnStatus = Status::running};
  EXPECT_TRUE(trace.isLive());
  trace.hasFinalAnswer = true;
  EXPECT_TRUE(trace.isSettled());
  trace.hasFinalAnswer = false;
  trace.turnStatus = Status::failed;
  EXPECT_FALSE(trace.isLive());
}

TEST(ChatTurnTrace, UpsertKeepsPlaceAndWhatTheNewCopyLacks) {
  ChatTurnTrace trace{.turnID = "t", .turnStatus = Status::running};
  trace.upsertStep(ChatTraceStep::make("a", Kind::commandExecution, Status::running, "ls", "out",
                                       "/w", std::nullopt, std::nullopt, 100, 150));
  trace.upsertStep(ChatTraceStep::make("b", Kind::plan, Status::running, "Plan", "p"));
  EXPECT_EQ(trace.startedAtMs, 100);

  trace.upsertStep(ChatTraceStep::make("a", Kind::commandExecution, Status::completed, "", "",
                                       std::nullopt, 0, 5, std::nullopt, std::nullopt));
  ASSERT_EQ(trace.steps.size(), 2u);
  const ChatTraceStep& a = trace.steps[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.title, "ls");
  EXPECT_EQ(a.detail, "out");
  EXPECT_EQ(a.cwd, "/w");
  EXPECT_EQ(a.startedAtMs, 100);
  EXPECT_EQ(a.status, Status::completed);
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(a.durationMs, 5);
  EXPECT_FALSE(a.completedAtMs);  // the new copy's absent end wins
  EXPECT_EQ(trace.revision, 3);
}

struct DeltaCase {
  const char* name;
  std::vector<ChatStreamDeltaPayload> deltas;
  std::vector<ChatTraceStep> expectedSteps;
  bool hasFinalAnswer;
  std::int64_t revision;
};

ChatStreamDeltaPayload delta(Target target, std::string item, std::string text,
                             std::optional<std::string> title = std::nullopt,
                             std::optional<std::string> cwd = std::nullopt,
                             std::optional<std::int64_t> startedAtMs = std::nullopt) {
  return ChatStreamDeltaPayload{.turnID = "t",
                                .itemID = std::move(item),
                                .seq = 1,
                                .target = target,
                                .delta = std::move(text),
                                .title = title,
                                .cwd = cwd,
                                .startedAtMs = startedAtMs};
}

ChatTraceStep running(std::string id, Kind kind, std::string title, std::string detail,
                      std::optional<std::string> cwd = std::nullopt,
                      std::optional<std::int64_t> startedAtMs = std::nullopt) {
  return ChatTraceStep{.id = std::move(id),
                       .kind = kind,
                       .status = Status::running,
                       .title = std::move(title),
                       .detail = std::move(detail),
                       .cwd = cwd,
                       .startedAtMs = startedAtMs};
}

TEST(ChatTurnTrace, StreamDeltas) {
  const std::vector<DeltaCase> cases = {
      {"empty final text changes nothing", {delta(Target::finalMessage, "m", "")}, {}, false, 0},
      {"commentary text marks the answer, adds no step",
       {delta(Target::commentary, "m", "hi"), delta(Target::finalMessage, "m", "!")},
       {},
       true,
       2},
      {"two outputs of a new command",
       {delta(Target::commandOutput, "c", "a", "ls", "/w", 50),
        delta(Target::commandOutput, "c", "b")},
       {running("c", Kind::commandExecution, "ls", "ab", "/w", 50)},
       false,
       2},
      {"each target's kind",
       {delta(Target::reasoningSummary, "r1", "s"), delta(Target::reasoningText, "r2", "t"),
        delta(Target::plan, "p", "1."), delta(Target::filePatch, "f", "+x")},
       {running("r1", Kind::reasoning, "", "s"), running("r2", Kind::reasoning, "", "t"),
        running("p", Kind::plan, "", "1."), running("f", Kind::fileChange, "", "+x")},
       false,
       4},
      {"reasoning text into a plan step keeps the kind",
       {delta(Target::plan, "p", "1."), delta(Target::reasoningText, "p", " 2.")},
       {running("p", Kind::plan, "", "1. 2.")},
       false,
       2},
      {"a title and cwd fill in only what is missing",
       {delta(Target::commandOutput, "c", "", std::nullopt),
        delta(Target::commandOutput, "c", "x", "ls", "/a"),
        delta(Target::commandOutput, "c", "y", "pwd", "/b")},
       {running("c", Kind::commandExecution, "ls", "xy", "/a")},
       false,
       3},
      {"an empty delta still creates the step",
       {delta(Target::plan, "p", "")},
       {running("p", Kind::plan, "", "")},
       false,
       1},
  };
  for (const DeltaCase& c : cases) {
    ChatTurnTrace trace{.turnID = "t", .turnStatus = Status::running};
    for (const auto& d : c.deltas) trace.applyStreamDelta(d);
    EXPECT_EQ(trace.steps, c.expectedSteps) << c.name;
    EXPECT_EQ(trace.hasFinalAnswer, c.hasFinalAnswer) << c.name;
    EXPECT_EQ(trace.revision, c.revision) << c.name;
  }
}

TEST(ChatTurnTrace, StreamedDetailIsCutAndStartTaken) {
  ChatTurnTrace trace{.turnID = "t", .turnStatus = Status::running};
  trace.applyStreamDelta(delta(Target::finalMessage, "m", "", std::nullopt, std::nullopt, 7));
  EXPECT_EQ(trace.startedAtMs, 7);  // taken even from a delta that changes nothing else
  trace.applyStreamDelta(delta(Target::commandOutput, "c", "$ make\n" + repeated('a', kLimit)));
  trace.applyStreamDelta(delta(Target::commandOutput, "c", "tail"));
  const std::string& detail = trace.steps[0].detail;
  EXPECT_TRUE(detail.starts_with("$ make\n" + kMarker + "\n"));
  EXPECT_TRUE(detail.ends_with("tail"));
  EXPECT_EQ(detail.size(), kLimit + 6);
}

TEST(ChatTurnTrace, FinishSettlesRunningSteps) {
  ChatTurnTrace trace{.turnID = "t", .turnStatus = Status::running};
  trace.upsertStep(running("a", Kind::plan, "", ""));
  trace.upsertStep(ChatTraceStep{.id = "b", .kind = Kind::plan, .status = Status::failed});
  trace.upsertStep(
      ChatTraceStep{.id = "c", .kind = Kind::plan, .status = Status::running, .completedAtMs = 5});

  ChatTurnTrace noEnd = trace;
  noEnd.finish(Status::completed, std::nullopt);
  EXPECT_EQ(noEnd.turnStatus, Status::completed);
  EXPECT_EQ(noEnd.steps[0].status, Status::completed);
  EXPECT_FALSE(noEnd.steps[0].completedAtMs);
  EXPECT_EQ(noEnd.steps[1].status, Status::failed);
  EXPECT_EQ(noEnd.revision, 4);

  trace.completedAtMs = 3;
  trace.finish(Status::interrupted, 9);
  EXPECT_EQ(trace.completedAtMs, 9);
  EXPECT_EQ(trace.steps[0].completedAtMs, 9);
  EXPECT_EQ(trace.steps[2].completedAtMs, 5);
  EXPECT_EQ(trace.steps[2].status, Status::interrupted);

  // Deltas after the finish still extend the trace; the status stays.
  trace.applyStreamDelta(delta(Target::commandOutput, "late", "x"));
  EXPECT_EQ(trace.turnStatus, Status::interrupted);
  EXPECT_EQ(trace.steps.back().status, Status::running);
  EXPECT_EQ(trace.revision, 5);
}

ChatTurnTrace segment(std::int64_t index, Status status, std::vector<ChatTraceStep> steps,
                      std::optional<std::int64_t> start = std::nullopt,
                      std::optional<std::int64_t> end = std::nullopt) {
  return ChatTurnTrace{.turnID = "t",
                       .segmentIndex = index,
                       .turnSequence = index + 1,
                       .steps = std::move(steps),
                       .startedAtMs = start,
                       .completedAtMs = end,
                       .turnStatus = status};
}

TEST(ChatTurnTrace, MergingStatusAndEmptiness) {
  EXPECT_FALSE(ChatTurnTrace::merging("t", {}, 1, 2, Status::completed, true));
  EXPECT_FALSE(ChatTurnTrace::merging("t", {{.trace = segment(0, Status::completed, {})}},
                                      std::nullopt, std::nullopt, std::nullopt, false));
  // A commentary that is only blanks gives no step either.
  EXPECT_FALSE(ChatTurnTrace::merging("t", {{.commentary = ChatTraceCommentary{"m", " \n ", 1}}},
                                      std::nullopt, std::nullopt, std::nullopt, false));

  const std::vector<ChatTraceSegmentEntry> entries = {
      {.trace = segment(0, Status::interrupted, {running("a", Kind::plan, "", "")})},
      {.trace = segment(1, Status::failed, {running("b", Kind::plan, "", "")})},
  };
  EXPECT_EQ(ChatTurnTrace::merging("t", entries, {}, {}, {}, false)->turnStatus, Status::failed);
  const auto given = ChatTurnTrace::merging("t", entries, {}, {}, Status::completed, false);
  EXPECT_EQ(given->turnStatus, Status::completed);
  EXPECT_EQ(given->steps[0].status, Status::completed);
  EXPECT_EQ(ChatTurnTrace::merging("t", {entries[0]}, {}, {}, {}, false)->turnStatus,
            Status::interrupted);
}

TEST(ChatTurnTrace, MergingFoldsSegmentsAndCommentary) {
  ChatTraceStep firstA = running("a", Kind::commandExecution, "ls", "out", "/w", 100);
  firstA.completedAtMs = 120;
  ChatTraceStep laterA{
      .id = "a", .kind = Kind::commandExecution, .status = Status::completed, .exitCode = 0};
  const std::vector<ChatTraceSegmentEntry> entries = {
      // Segments may arrive out of order: the first appearance fixes the place.
      {.trace = segment(1, Status::running,
                        {running("b", Kind::plan, "Plan", "1.", {}, 300), firstA}, 250, 400)},
      {.commentary = ChatTraceCommentary{"m1", "  **Looking** at files\nmore text\n", 500}},
      {.trace = segment(0, Status::completed, {laterA}, 90, 0)},
      {.commentary = ChatTraceCommentary{"m2", "****", std::nullopt}},
  };
  const auto merged = ChatTurnTrace::merging("t", entries, std::nullopt, 450, std::nullopt, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->turnID, "t");
  EXPECT_EQ(merged->segmentIndex, 0);
  EXPECT_EQ(merged->turnSequence, 1);
  EXPECT_EQ(merged->startedAtMs, 90);
  EXPECT_EQ(merged->completedAtMs, 500);
  EXPECT_EQ(merged->turnStatus, Status::completed);
  EXPECT_TRUE(merged->hasFinalAnswer);
  EXPECT_EQ(merged->revision, 4);

  ASSERT_EQ(merged->steps.size(), 4u);
  const ChatTraceStep& b = merged->steps[0];
  EXPECT_EQ(b.status, Status::completed);  // running steps take the final status
  EXPECT_EQ(b.completedAtMs, 500);         // and the end when they have none

  const ChatTraceStep& a = merged->steps[1];
  EXPECT_EQ(a.status, Status::completed);
  EXPECT_EQ(a.title, "ls");
  EXPECT_EQ(a.detail, "out");
  EXPECT_EQ(a.cwd, "/w");
  EXPECT_EQ(a.startedAtMs, 100);
  EXPECT_EQ(a.completedAtMs, 120);  // merging keeps an earlier end
  EXPECT_EQ(a.exitCode, 0);

  EXPECT_EQ(merged->steps[2], (ChatTraceStep{.id = "m1",
                                             .kind = Kind::commentary,
                                             .status = Status::completed,
                                             .title = "Looking at files",
                                             .detail = "**Looking** at files\nmore text",
                                             .startedAtMs = 500,
                                             .completedAtMs = 500}));
  EXPECT_EQ(merged->steps[3].title, "Update");
}

TEST(ChatTurnTrace, CommentaryTitleIsCutToSeventyTwoCharacters) {
  std::string text;
  for (int i = 0; i < 80; ++i) text += "\u00E9";  // é, two bytes each
  const auto merged = ChatTurnTrace::merging(
      "t", {{.commentary = ChatTraceCommentary{"m", text, std::nullopt}}}, {}, {}, {}, false);
  std::string expected;
  for (int i = 0; i < 72; ++i) expected += "\u00E9";
  EXPECT_EQ(merged->steps[0].title, expected);
  EXPECT_FALSE(merged->steps[0].startedAtMs);
}

TEST(ChatStreamDeltaPayload, Json) {
  const auto minimal = decodeJson<ChatStreamDeltaPayload>(
      R"({"turnID":"t","itemID":"i","seq":3,"target":"filePatch","delta":"+"})");
  EXPECT_EQ(minimal.target, Target::filePatch);
  EXPECT_EQ(encodeJson(minimal),
            R"({"turnID":"t","itemID":"i","seq":3,"target":"filePatch","delta":"+"})");
  ChatStreamDeltaPayload full = minimal;
  full.title = "x";
  full.cwd = "/";
  full.startedAtMs = 1;
  full.segmentIndex = 2;
  full.turnSequence = 3;
  EXPECT_EQ(decodeJson<ChatStreamDeltaPayload>(encodeJson(full)), full);
  for (const char* refused : {
           R"({"turnID":"t","itemID":"i","seq":3,"target":"patch","delta":"+"})",
           R"({"turnID":"t","itemID":"i","target":"plan","delta":"+"})",
           R"({"turnID":"t","itemID":"i","seq":3,"target":"plan"})",
           R"({"turnID":"t","itemID":1,"seq":3,"target":"plan","delta":""})",
       }) {
    EXPECT_THROW(decodeJson<ChatStreamDeltaPayload>(refused), DecodeError) << refused;
  }
}

}  // namespace
}  // namespace hx
