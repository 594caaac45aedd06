#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_turn_trace.h"
#include "remote/chatviews/codex_shimmer.h"
#include "remote/gitviews/view_look.h"

namespace hx {

// One line of a plan checklist in a step's detail.
struct ChatTraceChecklistRow {
  enum class Mark { none, done, inProgress, open };
  Mark mark = Mark::none;
  std::string text;

  friend bool operator==(const ChatTraceChecklistRow&, const ChatTraceChecklistRow&) = default;
};

// One line of a diff in a step's detail, with its colours.
struct ChatTraceDiffLine {
  // A single space for an empty line, so the line keeps its height.
  std::string text;
  ColorRole textColor = ColorRole::primary;
  double textOpacity = 1;
  // Across the full width, at 0.08.
  std::optional<ColorRole> background;

  friend bool operator==(const ChatTraceDiffLine&, const ChatTraceDiffLine&) = default;
};

// An expanded step's detail, in the first form that applies.
struct ChatTraceStepDetail {
  enum class Form { checklist, diff, output, text };
  Form form = Form::text;
  // One row per line; nothing for a line that draws nothing.
  std::vector<std::optional<ChatTraceChecklistRow>> checklist;
  std::vector<ChatTraceDiffLine> diff;
  // The whole detail, for output and text.
  std::string text;

  friend bool operator==(const ChatTraceStepDetail&, const ChatTraceStepDetail&) = default;
};

struct ChatTraceStepRow {
  std::string id;
  std::string symbol;
  std::string title;
  bool failed = false;
  // Shimmers: the turn works and the step runs.
  bool live = false;
  std::optional<std::string> duration;
  // "Exit " and a code other than 0.
  std::optional<std::string> exitText;
  bool hasDetail = false;
  bool expanded = false;
  // The last two non-blank lines of a live, collapsed step's detail.
  std::optional<std::string> preview;
  std::optional<ChatTraceStepDetail> detail;

  friend bool operator==(const ChatTraceStepRow&, const ChatTraceStepRow&) = default;
};

struct ChatTurnTraceHeader {
  enum class Tone { normal, failed, interrupted };
  std::string symbol;
  Tone tone = Tone::normal;
  std::string title;
  // Present when the trace has steps: whether the chevron points down.
  std::optional<bool> chevronExpanded;

  friend bool operator==(const ChatTurnTraceHeader&, const ChatTurnTraceHeader&) = default;
};

struct ChatTurnTraceViewState {
  ChatTurnTraceHeader header;
  // The turn runs and its final answer has not come: the header shimmers.
  bool working = false;
  bool expanded = false;
  // Only while expanded.
  std::vector<ChatTraceStepRow> steps;

  friend bool operator==(const ChatTurnTraceViewState&, const ChatTurnTraceViewState&) = default;
};

// Step expansion kept by the block's owner, so it outlives the block.
struct ChatStepExpansionBinding {
  std::function<std::map<std::string, bool>()> get;
  std::function<void(std::map<std::string, bool>)> set;
};

// The collapsible block of one Codex turn: a header, and the steps while
// expanded. The owner decides the block's expansion (none: open while the
// turn works); step expansion lives with the owner when it gives a binding,
// else in the block.
class ChatTurnTraceViewModel {
 public:
  // A diff shows at most this many lines.
  static constexpr std::size_t diffLineLimit = 120;

  struct Fields {
    ChatTurnTrace trace;
    std::optional<bool> manualExpanded;
    std::function<void()> onToggle;
    std::optional<ChatStepExpansionBinding> externalStepExpansion;
  };

  explicit ChatTurnTraceViewModel(Fields fields);

  // Called after each change of what state() gives.
  std::function<void()> onChange;

  void setTrace(ChatTurnTrace trace);
  void setManualExpanded(std::optional<bool> expanded);
  ChatTurnTraceViewState state() const;

  // The header's press: only tells the owner.
  void pressHeader();
  // A step row's press, with the flags the row showed.
  void toggleStepExpansion(bool canExpand, const ChatTraceStep& step, bool isExpanded);
  // A step row's press by its id.
  void pressStep(const std::string& id);

  const std::map<std::string, bool>& stepExpansionOverrides() const { return overrides_; }

  static CodexShimmerConfig shimmerConfig(ColorScheme scheme);
  // The rail along the steps and the detail's background.
  static ViewColor railColor(ColorScheme scheme);
  static ViewColor detailBackground(ColorScheme scheme);

  // The row's duration: "1s", "59s", "1m 0s"; nothing under half a second.
  static std::optional<std::string> durationText(const ChatTraceStep& step);
  // Nothing for a line of blanks.
  static std::optional<ChatTraceChecklistRow> checklistLineRow(std::string_view line);
  static bool hasDetail(const ChatTraceStep& step);

 private:
  bool isExpanded(const ChatTraceStep& step) const;
  void changed();

  Fields fields_;
  std::map<std::string, bool> overrides_;
};

}  // namespace hx
