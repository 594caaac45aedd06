#include "remote/chatviews/chat_turn_trace_view_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/chat/chat_trace_presentation.h"

namespace hx {
namespace {

constexpr std::string_view blanks = " \t";
constexpr std::string_view blanksAndBreaks = " \t\n\r\v\f";

std::string_view trimmed(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

constexpr std::array checklistMarkers{
    std::pair{std::string_view("[x] "), ChatTraceChecklistRow::Mark::done},
    std::pair{std::string_view("[~] "), ChatTraceChecklistRow::Mark::inProgress},
    std::pair{std::string_view("[ ] "), ChatTraceChecklistRow::Mark::open},
};

bool isChecklist(std::string_view detail) {
  return std::ranges::any_of(checklistMarkers, [&](const auto& marker) {
    return detail.starts_with(marker.first) ||
           detail.find("\n" + std::string(marker.first)) != std::string_view::npos;
  });
}

ChatTraceDiffLine diffLine(std::string_view line) {
  ChatTraceDiffLine shown{.text = line.empty() ? " " : std::string(line)};
  if (line.starts_with("+++") || line.starts_with("---")) {
    shown.textColor = ColorRole::secondary;
  } else if (line.starts_with("@@")) {
    shown.textColor = ColorRole::cyan;
  } else if (line.starts_with("+")) {
    shown.textColor = ColorRole::green;
    shown.background = ColorRole::green;
  } else if (line.starts_with("-")) {
    shown.textColor = ColorRole::red;
    shown.background = ColorRole::red;
  } else {
    shown.textOpacity = 0.88;
  }
  return shown;
}

ChatTraceStepDetail stepDetail(const ChatTraceStep& step) {
  using Form = ChatTraceStepDetail::Form;
  const std::string_view detail = step.detail;
  ChatTraceStepDetail shown;
  if (isChecklist(detail)) {
    shown.form = Form::checklist;
    for (const auto line : linesOf(detail))
      shown.checklist.push_back(ChatTurnTraceViewModel::checklistLineRow(line));
    return shown;
  }
  if (step.kind == ChatTraceStepKind::fileChange || detail.find("@@ ") != std::string_view::npos ||
      detail.starts_with("--- ")) {
    shown.form = Form::diff;
    const auto lines = linesOf(detail);
    const std::size_t count = std::min(lines.size(), ChatTurnTraceViewModel::diffLineLimit);
    for (std::size_t i = 0; i < count; ++i) shown.diff.push_back(diffLine(lines[i]));
    return shown;
  }
  const bool output = step.kind == ChatTraceStepKind::commandExecution ||
                      step.kind == ChatTraceStepKind::mcpToolCall ||
                      step.kind == ChatTraceStepKind::dynamicToolCall;
  shown.form = output ? Form::output : Form::text;
  shown.text = step.detail;
  return shown;
}

std::optional<std::string> livePreview(std::string_view detail) {
  std::vector<std::string_view> kept;
  for (const auto line : linesOf(detail)) {
    const auto text = trimmed(line, blanksAndBreaks);
    if (!text.empty()) kept.push_back(text);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::string(kept.back());
  return std::string(kept[kept.size() - 2]) + "\n" + std::string(kept.back());
}

}  // namespace

ChatTurnTraceViewModel::ChatTurnTraceViewModel(Fields fields) : fields_(std::move(fields)) {}

void ChatTurnTraceViewModel::setTrace(ChatTurnTrace trace) {
  fields_.trace = std::move(trace);
  changed();
}

void ChatTurnTraceViewModel::setManualExpanded(std::optional<bool> expanded) {
  fields_.manualExpanded = expanded;
  changed();
}

CodexShimmerConfig ChatTurnTraceViewModel::shimmerConfig(ColorScheme scheme) {
  const bool dark = scheme == ColorScheme::dark;
  const ViewColor white{1, 1, 1};
  return {.tint = (dark ? white : roleColor(ColorRole::primary, scheme)).withOpacity(0.48),
          .highlight = white,
          .highlightOpacity = dark ? 1.0 : 0.95};
}

ViewColor ChatTurnTraceViewModel::railColor(ColorScheme scheme) {
  return roleColor(ColorRole::primary, scheme)
      .withOpacity(scheme == ColorScheme::dark ? 0.16 : 0.11);
}

ViewColor ChatTurnTraceViewModel::detailBackground(ColorScheme scheme) {
  return ViewColor{0, 0, 0, scheme == ColorScheme::dark ? 0.35 : 0.055};
}

std::optional<std::string> ChatTurnTraceViewModel::durationText(const ChatTraceStep& step) {
  std::optional<std::int64_t> ms;
  if (step.durationMs && *step.durationMs > 499) {
    ms = step.durationMs;
  } else if (step.startedAtMs && step.completedAtMs &&
             stampSpanMs(*step.startedAtMs, *step.completedAtMs) >= 500) {
    ms = stampSpanMs(*step.startedAtMs, *step.completedAtMs);
  }
  if (!ms) return std::nullopt;
  // Rounded to the nearest second without adding to a stamp at int64's end.
  const std::int64_t seconds = std::max<std::int64_t>(1, *ms / 1000 + (*ms % 1000 >= 500));
  if (seconds < 60) return std::to_string(seconds) + "s";
  return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

std::optional<ChatTraceChecklistRow> ChatTurnTraceViewModel::checklistLineRow(
    std::string_view line) {
  const auto text = trimmed(line, blanks);
  for (const auto& [marker, mark] : checklistMarkers) {
    if (text.starts_with(marker))
      return ChatTraceChecklistRow{mark, std::string(text.substr(marker.size()))};
    // Trimming took the marker's own blank from a line of the marker alone,
    // which is still an item, with no text.
    if (text == marker.substr(0, marker.size() - 1)) return ChatTraceChecklistRow{mark, ""};
  }
  if (text.empty()) return std::nullopt;
  return ChatTraceChecklistRow{ChatTraceChecklistRow::Mark::none, std::string(text)};
}

bool ChatTurnTraceViewModel::hasDetail(const ChatTraceStep& step) {
  return !trimmed(step.detail, blanksAndBreaks).empty();
}

bool ChatTurnTraceViewModel::isExpanded(const ChatTraceStep& step) const {
  if (fields_.externalStepExpansion) {
    const auto external = fields_.externalStepExpansion->get();
    if (const auto found = external.find(step.id); found != external.end()) return found->second;
  }
  const auto found = overrides_.find(step.id);
  return found != overrides_.end() && found->second;
}

ChatTurnTraceViewState ChatTurnTraceViewModel::state() const {
  const ChatTurnTrace& trace = fields_.trace;
  ChatTurnTraceViewState state{.working = trace.isLive()};
  state.expanded = fields_.manualExpanded.value_or(state.working);
  state.header.title = summaryTitle(trace);
  switch (trace.turnStatus) {
    case ChatTraceStepStatus::failed:
      state.header.symbol = "exclamationmark.triangle.fill";
      state.header.tone = ChatTurnTraceHeader::Tone::failed;
      break;
    case ChatTraceStepStatus::interrupted:
      state.header.symbol = "stop.circle.fill";
      state.header.tone = ChatTurnTraceHeader::Tone::interrupted;
      break;
    default:
      state.header.symbol = std::string(summarySymbolName(trace));
  }
  if (trace.steps.empty()) return state;
  state.header.chevronExpanded = state.expanded;
  if (!state.expanded) return state;
  for (const ChatTraceStep& step : trace.steps) {
    ChatTraceStepRow row{.id = step.id,
                         .symbol = std::string(symbolName(step)),
                         .title = displayTitle(step),
                         .failed = step.status == ChatTraceStepStatus::failed,
                         .live = state.working && step.status == ChatTraceStepStatus::running,
                         .duration = durationText(step),
                         .hasDetail = hasDetail(step)};
    if (step.exitCode && *step.exitCode != 0)
      row.exitText = "Exit " + std::to_string(*step.exitCode);
    row.expanded = isExpanded(step);
    if (row.hasDetail && row.expanded) row.detail = stepDetail(step);
    if (row.hasDetail && row.live && !row.expanded) row.preview = livePreview(step.detail);
    state.steps.push_back(std::move(row));
  }
  return state;
}

void ChatTurnTraceViewModel::pressHeader() {
  if (fields_.onToggle) fields_.onToggle();
}

void ChatTurnTraceViewModel::toggleStepExpansion(bool canExpand, const ChatTraceStep& step,
                                                 bool isExpanded) {
  if (!canExpand) return;
  if (fields_.externalStepExpansion) {
    auto expansion = fields_.externalStepExpansion->get();
    expansion[step.id] = !isExpanded;
    fields_.externalStepExpansion->set(std::move(expansion));
  } else {
    overrides_[step.id] = !isExpanded;
  }
  changed();
}

void ChatTurnTraceViewModel::pressStep(const std::string& id) {
  const auto& steps = fields_.trace.steps;
  const auto step = std::ranges::find(steps, id, &ChatTraceStep::id);
  if (step == steps.end()) return;
  toggleStepExpansion(hasDetail(*step), *step, isExpanded(*step));
}

void ChatTurnTraceViewModel::changed() {
  if (onChange) onChange();
}

}  // namespace hx
