#include "core/chat/chat_trace_presentation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "core/chat/chat_text.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

using Kind = ChatTraceStepKind;
using Status = ChatTraceStepStatus;

constexpr std::size_t kDisplayTitleCharacters = 72;

struct KindText {
  std::string_view symbol;
  std::string_view defaultTitle;
  std::string_view liveStatus;
  std::string_view summary;
};

// In the order of ChatTraceStepKind.
constexpr std::array<KindText, 11> kKindTexts = {{
    {"brain", "Thinking", "Thinking\u2026", "Thinking"},
    {"text.bubble", "Update", "Responding\u2026", "Update"},
    {"checklist", "Plan", "Planning\u2026", "Planning"},
    {"terminal", "Command", "Running command\u2026", "Running command"},
    {"doc.badge.gearshape", "File change", "Editing\u2026", "Editing"},
    {"puzzlepiece.extension", "Tool", "Using tool\u2026", "Using tool"},
    {"puzzlepiece.extension", "Tool", "Using tool\u2026", "Using tool"},
    {"globe", "Web search", "Searching web\u2026", "Searching web"},
    {"person.2.wave.2", "Subagent", "Working\u2026", "Subagent"},
    {"eye", "Review", "Reviewing\u2026", "Review"},
    {"arrow.down.right.and.arrow.up.left", "Compaction", "Compacting\u2026", "Compaction"},
}};

const KindText& textsOf(Kind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

CommandTitleClass classOf(const ChatTraceStep& step) {
  return step.kind == Kind::commandExecution ? commandTitleClass(step.title)
                                             : CommandTitleClass::other;
}

// The step a running trace is at: the last running one, else the last one.
const ChatTraceStep& currentStep(const ChatTurnTrace& trace) {
  for (auto it = trace.steps.rbegin(); it != trace.steps.rend(); ++it) {
    if (it->status == Status::running) return *it;
  }
  return trace.steps.back();
}

// Saturated far past any real turn (a trillion seconds): the steps' durations
// come from the computer and their sum may pass int64's range.
std::int64_t roundedSeconds(double milliseconds) {
  return static_cast<std::int64_t>(std::min(std::round(milliseconds / 1000.0), 1e12));
}

}  // namespace

std::string_view symbolName(Kind kind) { return textsOf(kind).symbol; }

std::string_view defaultTitle(Kind kind) { return textsOf(kind).defaultTitle; }

bool isAction(Kind kind) {
  return kind != Kind::reasoning && kind != Kind::commentary && kind != Kind::plan;
}

CommandTitleClass commandTitleClass(std::string_view title) {
  const std::string_view text = Unicode::trimWhitespaceAndNewlines(title);
  const std::string lower = Unicode::lowercased(text);
  const auto startsAny = [](std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
      if (s.starts_with(p)) return true;
    }
    return false;
  };
  if (startsAny(text, {"\u5DF2\u5728 ", "\u5DF2\u641C\u7D22", "\u641C\u7D22"}) ||
      startsAny(lower, {"searched", "search"})) {
    return CommandTitleClass::search;
  }
  if (startsAny(text, {"\u5DF2\u8BFB\u53D6 ", "\u8BFB\u53D6 "}) || startsAny(lower, {"read "})) {
    return CommandTitleClass::read;
  }
  if (startsAny(text, {"\u5DF2\u6D4F\u89C8", "\u6D4F\u89C8"}) || startsAny(lower, {"listed"})) {
    return CommandTitleClass::list;
  }
  return CommandTitleClass::other;
}

std::string_view symbolName(const ChatTraceStep& step) {
  if (step.kind != Kind::commandExecution) return symbolName(step.kind);
  switch (commandTitleClass(step.title)) {
    case CommandTitleClass::search:
      return "magnifyingglass";
    case CommandTitleClass::read:
      return "doc.text";
    case CommandTitleClass::list:
      return "folder";
    case CommandTitleClass::other:
      break;
  }
  return "terminal";
}

std::string displayTitle(const ChatTraceStep& step) {
  const std::string_view title = Unicode::trimWhitespaceAndNewlines(step.title);
  if (!title.empty()) return std::string(title);
  const std::string_view line = Unicode::trimWhitespaceAndNewlines(
      chat_text::firstLine(Unicode::trimWhitespaceAndNewlines(step.detail)));
  if (!line.empty()) {
    return Unicode::prefixOfGraphemes(chat_text::withoutBoldMarkers(line), kDisplayTitleCharacters);
  }
  return std::string(defaultTitle(step.kind));
}

std::optional<std::string> durationText(const ChatTraceStep& step) {
  std::int64_t ms = 0;
  if (step.durationMs && *step.durationMs >= 1) {
    ms = *step.durationMs;
  } else if (step.startedAtMs && step.completedAtMs && *step.startedAtMs < *step.completedAtMs) {
    ms = stampSpanMs(*step.startedAtMs, *step.completedAtMs);
  } else {
    return std::nullopt;
  }
  if (ms <= 999) return std::to_string(ms) + "ms";
  const double seconds = static_cast<double>(ms) / 1000.0;
  if (seconds < 60) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return std::string(text);
  }
  const auto whole = static_cast<std::int64_t>(seconds);
  return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

std::int64_t actionStepCount(const ChatTurnTrace& trace) {
  return std::count_if(trace.steps.begin(), trace.steps.end(),
                       [](const ChatTraceStep& s) { return isAction(s.kind); });
}

std::int64_t reasoningStepCount(const ChatTurnTrace& trace) {
  return std::count_if(trace.steps.begin(), trace.steps.end(),
                       [](const ChatTraceStep& s) { return s.kind == Kind::reasoning; });
}

TraceActivity activity(const ChatTurnTrace& trace) {
  TraceActivity a;
  for (const ChatTraceStep& step : trace.steps) {
    switch (step.kind) {
      case Kind::commandExecution:
        switch (classOf(step)) {
          case CommandTitleClass::search:
            a.searched = true;
            break;
          case CommandTitleClass::read:
          case CommandTitleClass::list:
            a.read = true;
            break;
          case CommandTitleClass::other:
            a.command = true;
            break;
        }
        break;
      case Kind::fileChange:
        a.edited = true;
        break;
      case Kind::webSearch:
        a.web = true;
        break;
      case Kind::mcpToolCall:
      case Kind::dynamicToolCall:
      case Kind::collabAgent:
      case Kind::review:
      case Kind::compaction:
        a.tool = true;
        break;
      case Kind::reasoning:
        a.reasoning = true;
        break;
      case Kind::plan:
        a.plan = true;
        break;
      case Kind::commentary:
        break;
    }
  }
  return a;
}

std::string formattedTraceSeconds(std::int64_t n) {
  if (n < 2) n = 1;
  if (n <= 59) return std::to_string(n) + "s";
  if (n <= 3599) return std::to_string(n / 60) + "m " + std::to_string(n % 60) + "s";
  return std::to_string(n / 3600) + "h " + std::to_string((n % 3600) / 60) + "m " +
         std::to_string(n % 60) + "s";
}

std::optional<std::string> durationText(const ChatTurnTrace& trace) {
  if (trace.startedAtMs && trace.completedAtMs && *trace.completedAtMs >= *trace.startedAtMs) {
    return formattedTraceSeconds(
        roundedSeconds(static_cast<double>(stampSpanMs(*trace.startedAtMs, *trace.completedAtMs))));
  }
  bool any = false;
  double total = 0;
  for (const ChatTraceStep& step : trace.steps) {
    if (!step.durationMs) continue;
    any = true;
    total += static_cast<double>(*step.durationMs);
  }
  if (any && total >= 500) return formattedTraceSeconds(roundedSeconds(total));
  return std::nullopt;
}

std::string_view summarySymbolName(const ChatTurnTrace& trace) {
  if (trace.turnStatus == Status::failed) return "exclamationmark.triangle.fill";
  if (trace.turnStatus == Status::interrupted) return "stop.circle.fill";
  if (trace.turnStatus == Status::completed || trace.hasFinalAnswer) {
    return durationText(trace) ? "clock" : "sparkles";
  }
  const TraceActivity a = activity(trace);
  if (a.searched || a.read) return "magnifyingglass";
  if (a.command) return "terminal";
  if (a.edited) return "doc.badge.gearshape";
  if (a.web) return "globe";
  if (a.tool) return "puzzlepiece.extension";
  if (a.plan) return "checklist";
  return "sparkles";
}

std::string_view liveStatusText(const ChatTurnTrace& trace) {
  if (trace.steps.empty()) return "Thinking\u2026";
  const ChatTraceStep& step = currentStep(trace);
  switch (classOf(step)) {
    case CommandTitleClass::search:
      return "Searching\u2026";
    case CommandTitleClass::read:
      return "Reading\u2026";
    default:
      return textsOf(step.kind).liveStatus;
  }
}

std::string summaryTitle(const ChatTurnTrace& trace) {
  const auto duration = durationText(trace);
  const auto withDuration = [&](std::string_view word) {
    return duration ? std::string(word) + " \u00B7 " + *duration : std::string(word);
  };
  if (trace.turnStatus == Status::failed) return withDuration("Failed");
  if (trace.turnStatus == Status::interrupted) return withDuration("Stopped");
  if (trace.turnStatus == Status::completed || trace.hasFinalAnswer) {
    if (duration) return "Worked for " + *duration;
    if (trace.steps.empty()) return "Done";
    if (trace.steps.size() == 1) return "1 step";
    return std::to_string(trace.steps.size()) + " steps";
  }
  if (trace.steps.empty()) return "Thinking";
  const ChatTraceStep& step = currentStep(trace);
  switch (classOf(step)) {
    case CommandTitleClass::search:
      return "Searching";
    case CommandTitleClass::read:
      return "Reading";
    default:
      return std::string(textsOf(step.kind).summary);
  }
}

}  // namespace hx
