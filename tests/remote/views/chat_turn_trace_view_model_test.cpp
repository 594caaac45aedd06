// The turn trace block's rules: expansion, the rows and their durations,
// the detail's forms, step expansion and the shimmer's sweep.

#include "remote/chatviews/chat_turn_trace_view_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_trace_presentation.h"

namespace hx {
namespace {

using Kind = ChatTraceStepKind;
using Status = ChatTraceStepStatus;
using Form = ChatTraceStepDetail::Form;
using Mark = ChatTraceChecklistRow::Mark;

ChatTraceStep step(std::string id, Kind kind, Status status, std::string detail = "") {
  ChatTraceStep s;
  s.id = std::move(id);
  s.kind = kind;
  s.status = status;
  s.title = "Step";
  s.detail = std::move(detail);
  return s;
}

ChatTurnTrace trace(std::vector<ChatTraceStep> steps, Status status = Status::running,
                    bool finalAnswer = false) {
  ChatTurnTrace t;
  t.turnID = "turn";
  t.steps = std::move(steps);
  t.turnStatus = status;
  t.hasFinalAnswer = finalAnswer;
  return t;
}

// The block expanded with every step expanded, so each step's detail shows.
ChatTraceStepRow expandedRow(const ChatTraceStep& s) {
  ChatTurnTraceViewModel model({.trace = trace({s}), .manualExpanded = true});
  model.pressStep(s.id);
  return model.state().steps.at(0);
}

TEST(ChatTurnTraceViewModelTest, TheDurationFollowsTheRowsRule) {
  constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::int64_t> durationMs;
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::int64_t> completedAtMs;
    std::optional<std::string> text;
  };
  for (const Case& c : {
           Case{499, std::nullopt, std::nullopt, std::nullopt},
           Case{500, std::nullopt, std::nullopt, "1s"},
           Case{1499, std::nullopt, std::nullopt, "1s"},
           Case{59'499, std::nullopt, std::nullopt, "59s"},
           Case{59'500, std::nullopt, std::nullopt, "1m 0s"},
           Case{61'000, std::nullopt, std::nullopt, "1m 1s"},
           Case{3'599'500, std::nullopt, std::nullopt, "60m 0s"},
           Case{std::nullopt, 1'000, 1'499, std::nullopt},
           Case{std::nullopt, 1'000, 1'500, "1s"},
           Case{std::nullopt, 1'000, std::nullopt, std::nullopt},
           // A short measured duration falls back to the timestamps.
           Case{200, 1'000, 3'000, "2s"},
           // Stamps at int64's ends: the span saturates instead of wrapping.
           Case{longest, std::nullopt, std::nullopt, "153722867280912m 56s"},
           Case{std::nullopt, earliest, longest, "153722867280912m 56s"},
           Case{std::nullopt, longest, earliest, std::nullopt},
       }) {
    ChatTraceStep s = step("s", Kind::commandExecution, Status::completed);
    s.durationMs = c.durationMs;
    s.startedAtMs = c.startedAtMs;
    s.completedAtMs = c.completedAtMs;
    EXPECT_EQ(ChatTurnTraceViewModel::durationText(s), c.text)
        << c.durationMs.value_or(-1) << " " << c.startedAtMs.value_or(-1) << "–"
        << c.completedAtMs.value_or(-1);
  }
}

TEST(ChatTurnTraceViewModelTest, TheExitCodeShowsWhenNotZero) {
  struct Case {
    std::optional<std::int64_t> code;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{0, std::nullopt},
                        Case{-1, "Exit -1"}, Case{127, "Exit 127"}}) {
    ChatTraceStep s = step("s", Kind::commandExecution, Status::completed);
    s.exitCode = c.code;
    ChatTurnTraceViewModel model({.trace = trace({s}), .manualExpanded = true});
    EXPECT_EQ(model.state().steps.at(0).exitText, c.text);
  }
}

TEST(ChatTurnTraceViewModelTest, TheDetailTakesTheFirstFormThatApplies) {
  struct Case {
    std::string name;
    Kind kind;
    std::string detail;
    Form form;
  };
  for (const Case& c : {
           Case{"checklist in a command", Kind::commandExecution, "[ ] first\n[x] done",
                Form::checklist},
           Case{"checklist after a line", Kind::plan, "Plan\n[~] doing", Form::checklist},
           Case{"marker inside a line", Kind::plan, "see [x] here", Form::text},
           Case{"hunk in command output", Kind::commandExecution, "out\n@@ -1 +1 @@\n-a\n+b",
                Form::diff},
           Case{"file change", Kind::fileChange, "a.txt", Form::diff},
           Case{"diff header", Kind::reasoning, "--- a/x\n+++ b/x", Form::diff},
           Case{"command output", Kind::commandExecution, "hello", Form::output},
           Case{"tool output", Kind::mcpToolCall, "hello", Form::output},
           Case{"dynamic tool", Kind::dynamicToolCall, "hello", Form::output},
           Case{"reasoning", Kind::reasoning, "thinking", Form::text},
       }) {
    SCOPED_TRACE(c.name);
    const ChatTraceStepRow row = expandedRow(step("s", c.kind, Status::completed, c.detail));
    ASSERT_TRUE(row.detail);
    EXPECT_EQ(row.detail->form, c.form);
  }
}

TEST(ChatTurnTraceViewModelTest, ADiffShowsItsFirst120LinesInTheirColours) {
  std::string detail = "--- a/x\n+++ b/x\n@@ -1 +1 @@\n+added\n-removed\n\n context";
  for (int i = 7; i < 121; ++i) detail += "\nline " + std::to_string(i);
  const ChatTraceStepRow row = expandedRow(step("s", Kind::fileChange, Status::completed, detail));
  ASSERT_TRUE(row.detail);
  const auto& lines = row.detail->diff;
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines.back().text, "line 119");
  const std::vector<ChatTraceDiffLine> head = {
      {"--- a/x", ColorRole::secondary, 1, std::nullopt},
      {"+++ b/x", ColorRole::secondary, 1, std::nullopt},
      {"@@ -1 +1 @@", ColorRole::cyan, 1, std::nullopt},
      {"+added", ColorRole::green, 1, ColorRole::green},
      {"-removed", ColorRole::red, 1, ColorRole::red},
      {" ", ColorRole::primary, 0.88, std::nullopt},
      {" context", ColorRole::primary, 0.88, std::nullopt},
  };
  EXPECT_EQ(std::vector<ChatTraceDiffLine>(lines.begin(), lines.begin() + 7), head);
}

TEST(ChatTurnTraceViewModelTest, ChecklistLinesTrimBlanksAndMatchExactMarkers) {
  struct Case {
    std::string line;
    std::optional<ChatTraceChecklistRow> row;
  };
  for (const Case& c : {
           Case{"  [x] a", ChatTraceChecklistRow{Mark::done, "a"}},
           Case{"\t[~] b \t", ChatTraceChecklistRow{Mark::inProgress, "b"}},
           Case{"[ ] c", ChatTraceChecklistRow{Mark::open, "c"}},
           Case{"[x] ", ChatTraceChecklistRow{Mark::done, ""}},
           Case{"[X] a", ChatTraceChecklistRow{Mark::none, "[X] a"}},
           Case{"[x]a", ChatTraceChecklistRow{Mark::none, "[x]a"}},
           Case{" \t ", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(ChatTurnTraceViewModel::checklistLineRow(c.line), c.row) << "'" << c.line << "'";
  }
}

TEST(ChatTurnTraceViewModelTest, ALiveCollapsedStepPreviewsItsLastTwoLines) {
  struct Case {
    std::string detail;
    std::optional<std::string> preview;
  };
  for (const Case& c : {
           Case{"  \n\t\n", std::nullopt},
           Case{"only", "only"},
           Case{"one\ntwo\n\n three \nfour\n", "three\nfour"},
       }) {
    ChatTurnTraceViewModel model(
        {.trace = trace({step("s", Kind::commandExecution, Status::running, c.detail)})});
    ASSERT_TRUE(model.state().expanded);
    EXPECT_EQ(model.state().steps.at(0).preview, c.preview) << c.detail;
  }
  // Expanded, or in a finished turn, the preview gives way.
  ChatTurnTraceViewModel model(
      {.trace = trace({step("s", Kind::commandExecution, Status::running, "a\nb")})});
  model.pressStep("s");
  EXPECT_FALSE(model.state().steps.at(0).preview);
  EXPECT_TRUE(model.state().steps.at(0).detail);
}

TEST(ChatTurnTraceViewModelTest, ExpansionAndWorkingFollowTheTurnAndTheOwner) {
  struct Case {
    std::string name;
    Status status;
    bool finalAnswer;
    std::optional<bool> manual;
    bool working;
    bool expanded;
  };
  for (const Case& c : {
           Case{"running", Status::running, false, std::nullopt, true, true},
           Case{"final answer came", Status::running, true, std::nullopt, false, false},
           Case{"completed", Status::completed, false, std::nullopt, false, false},
           Case{"owner opened", Status::completed, false, true, false, true},
           Case{"owner closed", Status::running, false, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    ChatTurnTraceViewModel model({.trace = trace({step("s", Kind::reasoning, Status::running, "x")},
                                                 c.status, c.finalAnswer),
                                  .manualExpanded = c.manual});
    const auto state = model.state();
    EXPECT_EQ(state.working, c.working);
    EXPECT_EQ(state.expanded, c.expanded);
    EXPECT_EQ(state.header.chevronExpanded, c.expanded);
    EXPECT_EQ(state.steps.size(), c.expanded ? 1u : 0u);
    if (c.expanded) {
      EXPECT_EQ(state.steps[0].live, c.working);
    }
  }
  // Without steps there is no chevron and nothing to expand.
  ChatTurnTraceViewModel empty({.trace = trace({})});
  EXPECT_FALSE(empty.state().header.chevronExpanded);
  EXPECT_TRUE(empty.state().steps.empty());
}

TEST(ChatTurnTraceViewModelTest, TheHeaderSymbolFollowsTheTurnsEnd) {
  struct Case {
    Status status;
    std::string symbol;
    ChatTurnTraceHeader::Tone tone;
  };
  const ChatTurnTrace running = trace({step("s", Kind::reasoning, Status::completed)});
  for (const Case& c : {
           Case{Status::failed, "exclamationmark.triangle.fill", ChatTurnTraceHeader::Tone::failed},
           Case{Status::interrupted, "stop.circle.fill", ChatTurnTraceHeader::Tone::interrupted},
           Case{Status::completed,
                std::string(summarySymbolName(trace(running.steps, Status::completed))),
                ChatTurnTraceHeader::Tone::normal},
       }) {
    ChatTurnTraceViewModel model({.trace = trace(running.steps, c.status)});
    EXPECT_EQ(model.state().header.symbol, c.symbol);
    EXPECT_EQ(model.state().header.tone, c.tone);
    EXPECT_EQ(model.state().header.title, summaryTitle(trace(running.steps, c.status)));
  }
}

TEST(ChatTurnTraceViewModelTest, StepExpansionGoesToTheOwnersMapElseTheBlocksOwn) {
  std::map<std::string, bool> owners;
  int toggles = 0;
  ChatTurnTraceViewModel owned(
      {.trace = trace({step("a", Kind::reasoning, Status::completed, "text"),
                       step("blank", Kind::reasoning, Status::completed, " \n\t ")}),
       .manualExpanded = true,
       .onToggle = [&] { ++toggles; },
       .externalStepExpansion = ChatStepExpansionBinding{
           [&] { return owners; }, [&](std::map<std::string, bool> m) { owners = std::move(m); }}});
  owned.pressStep("a");
  EXPECT_EQ(owners, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_TRUE(owned.stepExpansionOverrides().empty());
  EXPECT_TRUE(owned.state().steps[0].expanded);
  owned.pressStep("a");
  EXPECT_EQ(owners, (std::map<std::string, bool>{{"a", false}}));
  // A step without detail has no chevron and ignores presses.
  EXPECT_FALSE(owned.state().steps[1].hasDetail);
  owned.pressStep("blank");
  owned.toggleStepExpansion(false, step("a", Kind::reasoning, Status::completed, "text"), false);
  EXPECT_EQ(owners, (std::map<std::string, bool>{{"a", false}}));
  owned.pressHeader();
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(owned.state().expanded) << "the owner decides";

  ChatTurnTraceViewModel own(
      {.trace = trace({step("a", Kind::reasoning, Status::completed, "text")}),
       .manualExpanded = true});
  own.pressStep("a");
  EXPECT_EQ(own.stepExpansionOverrides(), (std::map<std::string, bool>{{"a", true}}));
  // Expansion is kept by id across newer traces.
  own.setTrace(trace({step("b", Kind::reasoning, Status::completed, "b"),
                      step("a", Kind::reasoning, Status::completed, "text 2")}));
  EXPECT_FALSE(own.state().steps[0].expanded);
  EXPECT_TRUE(own.state().steps[1].expanded);
}

TEST(ChatTurnTraceViewModelTest, TheSchemeSetsTheShimmerRailAndDetailColours) {
  const auto light = ChatTurnTraceViewModel::shimmerConfig(ColorScheme::light);
  const auto dark = ChatTurnTraceViewModel::shimmerConfig(ColorScheme::dark);
  EXPECT_EQ(light.tint, roleColor(ColorRole::primary, ColorScheme::light).withOpacity(0.48));
  EXPECT_EQ(dark.tint, (ViewColor{1, 1, 1, 0.48}));
  EXPECT_EQ(light.highlightOpacity, 0.95);
  EXPECT_EQ(dark.highlightOpacity, 1.0);
  EXPECT_EQ(light.blur, 4.5);
  EXPECT_EQ(light.speed, 1.65);
  EXPECT_EQ(ChatTurnTraceViewModel::railColor(ColorScheme::dark).opacity, 0.16);
  EXPECT_EQ(ChatTurnTraceViewModel::railColor(ColorScheme::light).opacity, 0.11);
  EXPECT_EQ(ChatTurnTraceViewModel::detailBackground(ColorScheme::dark),
            (ViewColor{0, 0, 0, 0.35}));
  EXPECT_EQ(ChatTurnTraceViewModel::detailBackground(ColorScheme::light),
            (ViewColor{0, 0, 0, 0.055}));
}

TEST(CodexShimmerTest, ThePhaseSweepsOncePerPeriodAndTheBandJumpsAtItsMiddle) {
  const CodexShimmerConfig config{.tint = {}, .highlight = {1, 1, 1}};
  struct Case {
    double seconds;
    double speed;
    double phase;
  };
  for (const Case& c :
       {Case{0, 1.65, -0.7}, Case{0.825, 1.65, 0}, Case{1.65 * 3 + 0.4125, 1.65, -0.35},
        Case{0.15, 0.1, 0}, Case{0.3, 0.1, -0.7}}) {
    CodexShimmerConfig timed = config;
    timed.speed = c.speed;
    EXPECT_NEAR(CodexShimmer::phase(c.seconds, timed), c.phase, 1e-9) << c.seconds;
  }
  // d = 20 ÷ 2.5 + 4.5 = 12.5.
  EXPECT_DOUBLE_EQ(CodexShimmer::bandShift(200, 20, 0, config), -12.5);
  EXPECT_NEAR(
      CodexShimmer::bandShift(200, 20, 1e-9, config) - CodexShimmer::bandShift(200, 20, 0, config),
      25, 1e-6);
  EXPECT_DOUBLE_EQ(CodexShimmer::bandShift(200, 20, 0.35, config), 12.5 + 70);
  EXPECT_DOUBLE_EQ(CodexShimmer::bandShift(200, 0, -0.5, config), -4.5 - 100);
}

}  // namespace
}  // namespace hx
