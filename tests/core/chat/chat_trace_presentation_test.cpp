#include "core/chat/chat_trace_presentation.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Kind = ChatTraceStepKind;
using Status = ChatTraceStepStatus;

ChatTraceStep step(Kind kind, std::string title = "", Status status = Status::completed,
                   std::string detail = "") {
  return ChatTraceStep{.id = "s",
                       .kind = kind,
                       .status = status,
                       .title = std::move(title),
                       .detail = std::move(detail)};
}

ChatTraceStep command(std::string title, Status status = Status::completed) {
  return step(Kind::commandExecution, std::move(title), status);
}

TEST(TracePresentation, KindTable) {
  const struct {
    Kind kind;
    const char* symbol;
    const char* title;
    bool action;
  } kinds[] = {
      {Kind::reasoning, "brain", "Thinking", false},
      {Kind::commentary, "text.bubble", "Update", false},
      {Kind::plan, "checklist", "Plan", false},
      {Kind::commandExecution, "terminal", "Command", true},
      {Kind::fileChange, "doc.badge.gearshape", "File change", true},
      {Kind::mcpToolCall, "puzzlepiece.extension", "Tool", true},
      {Kind::dynamicToolCall, "puzzlepiece.extension", "Tool", true},
      {Kind::webSearch, "globe", "Web search", true},
      {Kind::collabAgent, "person.2.wave.2", "Subagent", true},
      {Kind::review, "eye", "Review", true},
      {Kind::compaction, "arrow.down.right.and.arrow.up.left", "Compaction", true},
  };
  ASSERT_EQ(std::size(kinds), allCases<Kind>().size());
  for (const auto& k : kinds) {
    EXPECT_EQ(symbolName(k.kind), k.symbol);
    EXPECT_EQ(defaultTitle(k.kind), k.title);
    EXPECT_EQ(isAction(k.kind), k.action) << k.title;
  }
}

TEST(TracePresentation, CommandClasses) {
  const struct {
    const char* title;
    CommandTitleClass cls;
    const char* symbol;
    const char* live;
    const char* summary;
  } cases[] = {
      {"  read main.c", CommandTitleClass::read, "doc.text", "Reading\u2026", "Reading"},
      {"Read a.txt \u2192 Searched src", CommandTitleClass::read, "doc.text", "Reading\u2026",
       "Reading"},
      {"readme", CommandTitleClass::other, "terminal", "Running command\u2026", "Running command"},
      {"listed src", CommandTitleClass::list, "folder", "Running command\u2026", "Running command"},
      {"Listed directory", CommandTitleClass::list, "folder", "Running command\u2026",
       "Running command"},
      {"\u5DF2\u641C\u7D22 foo", CommandTitleClass::search, "magnifyingglass", "Searching\u2026",
       "Searching"},
      {"\u5DF2\u5728 src \u4E2D\u641C\u7D22", CommandTitleClass::search, "magnifyingglass",
       "Searching\u2026", "Searching"},
      {"\u5DF2\u5728src", CommandTitleClass::other, "terminal", "Running command\u2026",
       "Running command"},
      {"\u641C\u7D22", CommandTitleClass::search, "magnifyingglass", "Searching\u2026",
       "Searching"},
      {"\u5DF2\u8BFB\u53D6 a.c", CommandTitleClass::read, "doc.text", "Reading\u2026", "Reading"},
      {"\u8BFB\u53D6 a.c", CommandTitleClass::read, "doc.text", "Reading\u2026", "Reading"},
      {"\u8BFB\u53D6a.c", CommandTitleClass::other, "terminal", "Running command\u2026",
       "Running command"},
      {"\u5DF2\u6D4F\u89C8 src", CommandTitleClass::list, "folder", "Running command\u2026",
       "Running command"},
      {"Searched \"x\"", CommandTitleClass::search, "magnifyingglass", "Searching\u2026",
       "Searching"},
      {"searchlight --on", CommandTitleClass::search, "magnifyingglass", "Searching\u2026",
       "Searching"},
      {"make test", CommandTitleClass::other, "terminal", "Running command\u2026",
       "Running command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandTitleClass(c.title), c.cls) << c.title;
    const ChatTraceStep s = command(c.title, Status::running);
    EXPECT_EQ(symbolName(s), c.symbol) << c.title;
    const ChatTurnTrace trace{.turnID = "t", .steps = {s}, .turnStatus = Status::running};
    EXPECT_EQ(liveStatusText(trace), c.live) << c.title;
    EXPECT_EQ(summaryTitle(trace), c.summary) << c.title;
  }
  // A list counts as read in the activity set.
  const ChatTurnTrace listing{.turnID = "t", .steps = {command("listed src")}};
  EXPECT_EQ(activity(listing), (TraceActivity{.read = true}));
}

TEST(TracePresentation, DisplayTitles) {
  const struct {
    ChatTraceStep step;
    std::string title;
  } cases[] = {
      {step(Kind::plan, "  My plan \n"), "My plan"},
      {step(Kind::reasoning, "", Status::completed, "\n\n  The **first** line  \nsecond"),
       "The first line"},
      {step(Kind::fileChange, " ", Status::completed, ""), "File change"},
      {step(Kind::reasoning, "", Status::completed, "****\nmore"), ""},
      {step(Kind::commentary, "", Status::completed, std::string(80, 'x')), std::string(72, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(displayTitle(c.step), c.title) << c.step.detail;
}

TEST(TracePresentation, StepDurations) {
  const struct {
    std::optional<std::int64_t> duration;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::string> text;
  } cases[] = {
      {0, 1000, 1500, "500ms"},  {840, {}, {}, "840ms"},   {999, {}, {}, "999ms"},
      {1000, {}, {}, "1.0s"},    {12345, {}, {}, "12.3s"}, {59999, {}, {}, "60.0s"},
      {125000, {}, {}, "2m 5s"}, {{}, 1000, 1000, {}},     {{}, 2000, 1000, {}},
      {{}, {}, 5, {}},           {-5, 0, 3, "3ms"},        {{}, {}, {}, {}},
      // Stamps at int64's ends: the span saturates instead of wrapping.
      {{}, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
       "153722867280912m 56s"},
  };
  for (const auto& c : cases) {
    ChatTraceStep s = step(Kind::commandExecution);
    s.durationMs = c.duration;
    s.startedAtMs = c.start;
    s.completedAtMs = c.end;
    EXPECT_EQ(durationText(s), c.text) << c.duration.value_or(-1);
  }
}

TEST(TracePresentation, FormattedSeconds) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{-3, "1s"},    {0, "1s"},         {1, "1s"},          {2, "2s"},         {59, "59s"},
               {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}};
  for (const auto& c : cases) EXPECT_EQ(formattedTraceSeconds(c.seconds), c.text) << c.seconds;
}

ChatTurnTrace trace(Status status, std::vector<ChatTraceStep> steps,
                    std::optional<std::int64_t> start = {}, std::optional<std::int64_t> end = {},
                    bool answered = false) {
  return ChatTurnTrace{.turnID = "t",
                       .steps = std::move(steps),
                       .startedAtMs = start,
                       .completedAtMs = end,
                       .turnStatus = status,
                       .hasFinalAnswer = answered};
}

ChatTraceStep timed(std::int64_t ms) {
  ChatTraceStep s = step(Kind::commandExecution, "x");
  s.durationMs = ms;
  return s;
}

TEST(TracePresentation, Headers) {
  const struct {
    const char* name;
    ChatTurnTrace trace;
    std::optional<std::string> duration;
    const char* symbol;
    const char* title;
  } cases[] = {
      {"completed in 400 ms", trace(Status::completed, {}, 1000, 1400), "1s", "clock",
       "Worked for 1s"},
      {"completed after 1 h 2 m 4 s", trace(Status::completed, {}, 0, 3724000), "1h 2m 4s", "clock",
       "Worked for 1h 2m 4s"},
      {"1.5 s rounds up", trace(Status::completed, {}, 0, 1500), "2s", "clock", "Worked for 2s"},
      {"steps of 450 ms in all", trace(Status::completed, {timed(200), timed(250)}), std::nullopt,
       "sparkles", "2 steps"},
      {"steps of 550 ms in all", trace(Status::completed, {timed(300), timed(250)}), "1s", "clock",
       "Worked for 1s"},
      {"one step", trace(Status::completed, {step(Kind::plan)}), std::nullopt, "sparkles",
       "1 step"},
      {"no steps", trace(Status::completed, {}), std::nullopt, "sparkles", "Done"},
      {"end before start", trace(Status::completed, {}, 5000, 1000), std::nullopt, "sparkles",
       "Done"},
      {"stamps at int64's ends",
       trace(Status::completed, {}, std::numeric_limits<std::int64_t>::min(),
             std::numeric_limits<std::int64_t>::max()),
       "277777777h 46m 40s", "clock", "Worked for 277777777h 46m 40s"},
      {"steps whose durations add up past int64",
       trace(Status::completed,
             std::vector<ChatTraceStep>(2000, timed(std::numeric_limits<std::int64_t>::max()))),
       "277777777h 46m 40s", "clock", "Worked for 277777777h 46m 40s"},
      {"failed", trace(Status::failed, {}), std::nullopt, "exclamationmark.triangle.fill",
       "Failed"},
      {"failed with time", trace(Status::failed, {}, 0, 3000), "3s",
       "exclamationmark.triangle.fill", "Failed \u00B7 3s"},
      {"stopped", trace(Status::interrupted, {}, 0, 61000), "1m 1s", "stop.circle.fill",
       "Stopped \u00B7 1m 1s"},
      {"running with its answer",
       trace(Status::running, {step(Kind::plan), step(Kind::plan)}, {}, {}, true), std::nullopt,
       "sparkles", "2 steps"},
      {"running without steps", trace(Status::running, {}), std::nullopt, "sparkles", "Thinking"},
      {"running, an earlier step still runs",
       trace(Status::running, {step(Kind::fileChange, "e", Status::running), command("make")}),
       std::nullopt, "terminal", "Editing"},
      {"running search and edit",
       trace(Status::running, {command("Searched x", Status::running), step(Kind::fileChange)}),
       std::nullopt, "magnifyingglass", "Searching"},
      {"running reasoning only",
       trace(Status::running, {step(Kind::reasoning, "", Status::running)}), std::nullopt,
       "sparkles", "Thinking"},
      {"running plan", trace(Status::running, {step(Kind::plan, "", Status::running)}),
       std::nullopt, "checklist", "Planning"},
      {"running tool", trace(Status::running, {step(Kind::review, "", Status::running)}),
       std::nullopt, "puzzlepiece.extension", "Review"},
      {"running web", trace(Status::running, {step(Kind::webSearch, "", Status::running)}),
       std::nullopt, "globe", "Searching web"},
      {"running commentary", trace(Status::running, {step(Kind::commentary)}), std::nullopt,
       "sparkles", "Update"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.trace), c.duration) << c.name;
    EXPECT_EQ(summarySymbolName(c.trace), c.symbol) << c.name;
    EXPECT_EQ(summaryTitle(c.trace), c.title) << c.name;
  }
}

TEST(TracePresentation, LiveStatusAndCounts) {
  const struct {
    Kind kind;
    const char* live;
  } cases[] = {
      {Kind::reasoning, "Thinking\u2026"},      {Kind::commentary, "Responding\u2026"},
      {Kind::plan, "Planning\u2026"},           {Kind::fileChange, "Editing\u2026"},
      {Kind::webSearch, "Searching web\u2026"}, {Kind::collabAgent, "Working\u2026"},
      {Kind::review, "Reviewing\u2026"},        {Kind::compaction, "Compacting\u2026"},
      {Kind::mcpToolCall, "Using tool\u2026"},  {Kind::dynamicToolCall, "Using tool\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liveStatusText(trace(Status::running, {step(c.kind)})), c.live);
  }
  EXPECT_EQ(liveStatusText(trace(Status::running, {})), "Thinking\u2026");

  const ChatTurnTrace mixed =
      trace(Status::completed,
            {step(Kind::reasoning), step(Kind::reasoning), step(Kind::commentary), step(Kind::plan),
             command("ls"), step(Kind::compaction), step(Kind::mcpToolCall)});
  EXPECT_EQ(actionStepCount(mixed), 3);
  EXPECT_EQ(reasoningStepCount(mixed), 2);
  EXPECT_EQ(activity(mixed),
            (TraceActivity{.command = true, .tool = true, .reasoning = true, .plan = true}));
}

}  // namespace
}  // namespace hx
