#include "host/codex/cli/studio_cli_thread_snapshot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/chat/chat_line.h"
#include "core/chat/chat_trace_presentation.h"
#include "core/chat/codex_item_normalizer.h"
#include "core/codec/iso8601.h"
#include "core/codec/unicode_text.h"
#include "core/git/chat_patch.h"
#include "host/codex/state/studio_codex_catalog.h"

namespace hx {

namespace {

// Above this a number is taken as milliseconds already.
constexpr double kMillisecondsThreshold = 1e11;
constexpr std::string_view kEllipsisAfterCut = "\n\u2026";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> millisecondsFromDouble(double value) {
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  const double ms = value > kMillisecondsThreshold ? value : value * 1000.0;
  // 2^63: anything at or above it does not fit (a cast would be undefined).
  if (!(ms < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> millisecondsFromUnsigned(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  if (static_cast<double>(value) > kMillisecondsThreshold) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value) * 1000;
}

std::int64_t later(std::int64_t a, std::int64_t b) { return std::max(a, b); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string collapsedWhitespace(std::string_view text) {
  std::string out;
  for (std::string_view piece : Unicode::splitAtWhitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::vector<Json> objectsOf(const Json* list) {
  std::vector<Json> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& entry : *list)
    if (entry.is_object()) out.push_back(entry);
  return out;
}

std::vector<Json> listOf(const Json* list) {
  if (list == nullptr || !list->is_array()) return {};
  return std::vector<Json>(list->begin(), list->end());
}

std::optional<ChatTraceStepStatus> traceStatusNamed(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "completed") return ChatTraceStepStatus::completed;
  if (*name == "failed") return ChatTraceStepStatus::failed;
  if (*name == "interrupted") return ChatTraceStepStatus::interrupted;
  return std::nullopt;
}

// The title of a commentary step: the first line of the text without "**",
// at most 72 characters, "Update" when nothing remains.
std::string commentaryTitle(std::string_view trimmedText) {
  std::string_view firstLine = trimmedText.substr(0, trimmedText.find('\n'));
  std::string plain;
  for (std::size_t i = 0; i < firstLine.size();) {
    if (firstLine.compare(i, 2, "**") == 0) {
      i += 2;
    } else {
      plain.push_back(firstLine[i]);
      ++i;
    }
  }
  std::string title = Unicode::prefixOfGraphemes(Unicode::trimWhitespaceAndNewlines(plain), 72);
  return title.empty() ? std::string("Update") : title;
}

// Keys read for times. An item of the real app-server carries only
// "startedAtMs"/"completedAtMs", so those come last: without them every line
// would sit at its turn's start.
constexpr std::array<std::string_view, 4> kUpdatedKeys = {"updatedAtMs", "updated_at_ms", "updatedAt",
                                                                  "updated_at"};
constexpr std::array<std::string_view, 4> kCreatedKeys = {"createdAtMs", "created_at_ms", "createdAt",
                                                                  "created_at"};
constexpr std::array<std::string_view, 6> kStartedKeys = {
    "startedAtMs", "started_at_ms", "startedAt", "started_at", "createdAt", "created_at"};
constexpr std::array<std::string_view, 6> kCompletedKeys = {
    "completedAtMs", "completed_at_ms", "completedAt", "completed_at", "updatedAt", "updated_at"};
constexpr std::array<std::string_view, 4> kFinishedKeys = {"completedAtMs", "completed_at_ms",
                                                                   "completedAt", "completed_at"};
constexpr std::array<std::string_view, 6> kItemKeys = {
    "createdAt", "created_at", "completedAt", "completed_at", "startedAtMs", "completedAtMs"};

using LineItem = StudioCLIThreadSnapshot::LineItem;
using Turn = StudioCLIThreadSnapshot::Turn;

struct DeferredMessage {
  std::string text;
  std::int64_t timeMs = 0;
  std::optional<std::string> id;
  bool isCommentary = false;
};

// The working state of one turn while its items are read.
class TurnBuilder {
 public:
  TurnBuilder(std::string turnID, std::int64_t turnStart, std::optional<std::int64_t> completed,
              std::optional<std::string> finishedStatus, bool fullHistory)
      : turnID_(std::move(turnID)),
        turnStart_(turnStart),
        completed_(completed),
        finishedStatus_(std::move(finishedStatus)),
        traceStatus_(traceStatusNamed(finishedStatus_).value_or(ChatTraceStepStatus::running)),
        fullHistory_(fullHistory),
        deferring_(fullHistory && finishedStatus_.has_value()) {}

  void add(const Json& item) {
    const std::optional<std::string> type = textMember(item, "type");
    const std::optional<std::string> id = textMember(item, "id");
    const std::optional<std::int64_t> itemTime = StudioThreadItems::timestampMs(item, kItemKeys);
    if (type == "userMessage") {
      addUserMessage(item, id, itemTime);
      return;
    }
    if (type == "agentMessage") {
      if (std::optional<std::string> text = textMember(item, "text")) {
        addAgentMessage(item, std::move(*text), id, itemTime);
        return;
      }
    }
    if (fullHistory_) addStep(item, itemTime);
  }

  // Ends the turn; nothing when it produced nothing to show.
  std::optional<Turn> finish(const std::optional<std::string>& changeText,
                             const std::optional<std::int64_t>& changeRevision, bool hasStoredPatch) {
    const bool hasChangeText = changeText && !changeText->empty();
    if (lines_.empty() && pending_.empty() && finished_.empty() && deferred_.empty() && !hasChangeText &&
        !hasStoredPatch)
      return std::nullopt;
    const std::int64_t turnEnd =
        later(turnStart_ + static_cast<std::int64_t>(deferred_.size() + lines_.size()) + 1,
              completed_.value_or(turnStart_ + 500));
    if (deferring_) {
      finishDeferred(turnEnd);
    } else {
      flushTraceSegment(false, turnEnd);
    }
    if (hasChangeText || hasStoredPatch) {
      LineItem line;
      line.role = "changes";
      line.text = changeText.value_or("");
      line.timestampMs = turnEnd;
      line.sequence = 0;
      line.changeRevision = changeRevision;
      lines_.push_back(std::move(line));
    }
    keepLinesAfterTheirMessage();
    Turn turn;
    turn.id = turnID_;
    turn.startedAtMs = turnStart_;
    turn.completedAtMs = turnEnd;
    turn.finishedStatus = finishedStatus_;
    turn.items = std::move(lines_);
    turn.trace = std::move(trace_);
    return turn;
  }

 private:
  // A turn's start may come in whole seconds and its message to the
  // millisecond, and an item without a time of its own sits at the turn's
  // start: a trace or answer would otherwise be dated before the message
  // that asked for it, and drawn above it wherever lines go by date.
  void keepLinesAfterTheirMessage() {
    std::int64_t asked = turnStart_;
    for (LineItem& line : lines_) {
      if (line.role == "user") {
        asked = later(asked, line.timestampMs);
      } else {
        line.timestampMs = later(line.timestampMs, asked);
      }
    }
  }

  void addUserMessage(const Json& item, const std::optional<std::string>& id,
                      const std::optional<std::int64_t>& itemTime) {
    const Json* content = member(item, "content");
    const std::vector<Json> contentList = listOf(content);
    const std::string text =
        joined(CodexContentItems::contentItemTexts(StudioThreadItems::textContentParts(content ? *content : Json())),
               "\n");
    std::vector<std::string> images = CodexContentItems::contentItemImageNames(contentList);
    std::optional<std::string> shown = StudioThreadItems::visibleUserText(text);
    if (!shown) {
      if (images.empty() || !Unicode::trimWhitespaceAndNewlines(text).empty()) return;
      shown = std::string();
    }
    if (!fullHistory_) shown = Unicode::prefixOfGraphemes(*shown, StudioThreadItems::kShortTextCharacters);
    LineItem line;
    line.role = "user";
    line.sequence = 0;
    if (shown->empty() && !images.empty()) line.sequence = ~imageCount_++;
    line.text = std::move(*shown);
    line.timestampMs = itemTime ? later(turnStart_, *itemTime) : turnStart_;
    if (std::optional<std::string> clientID = textMember(item, "clientId")) line.clientID = Uuid::parse(*clientID);
    line.imageNames = std::move(images);
    line.codexItemID = id;
    lines_.push_back(std::move(line));
  }

  void addAgentMessage(const Json& item, std::string text, const std::optional<std::string>& id,
                       const std::optional<std::int64_t>& itemTime) {
    if (!fullHistory_) text = StudioThreadItems::strippingVoiceTag(text);
    const bool isCommentary = textMember(item, "phase") == "commentary";
    if (!fullHistory_ && isCommentary) return;
    if (Unicode::trimWhitespaceAndNewlines(text).empty()) return;
    const std::int64_t time = later(turnStart_, itemTime.value_or(turnStart_ + next_));
    if (deferring_) {
      deferred_.push_back(DeferredMessage{std::move(text), time, id, isCommentary});
      return;
    }
    flushTraceSegment(true, time);
    LineItem line;
    line.role = "assistant";
    line.sequence = next_++;
    line.text = fullHistory_ ? std::move(text) : Unicode::prefixOfGraphemes(text, StudioThreadItems::kShortTextCharacters);
    line.timestampMs = time;
    line.codexItemID = id;
    line.isCommentary = isCommentary;
    lines_.push_back(std::move(line));
  }

  void addStep(const Json& item, const std::optional<std::int64_t>& itemTime) {
    CodexItemNormalizer::NormalizedItem normalized =
        CodexItemNormalizer::normalize(item, traceStatus_, itemTime.value_or(turnStart_), completed_);
    auto* step = std::get_if<ChatTraceStep>(&normalized.kind);
    if (step == nullptr) return;
    step->detail = truncatedTraceOutput(step->detail, StudioThreadItems::kStepDetailBytes);
    if (deferring_) {
      if (step->status == ChatTraceStepStatus::running) step->status = traceStatus_;
      finished_.push_back(std::move(*step));
      return;
    }
    if (pending_.empty()) {
      segmentStart_ = itemTime ? itemTime : step->startedAtMs ? step->startedAtMs : turnStart_ + next_;
      segmentSequence_ = next_++;
    }
    pending_.push_back(std::move(*step));
  }

  // Ends the steps collected so far as one trace line: mid-turn (an answer
  // follows) or at the end of the turn.
  void flushTraceSegment(bool answerFollows, std::int64_t at) {
    if (!fullHistory_ || pending_.empty()) return;
    std::vector<ChatTraceStep> steps = StudioThreadItems::compactedTraceSteps(std::move(pending_));
    const std::int64_t sequence = segmentSequence_ ? *segmentSequence_ : next_++;
    ChatTurnTrace trace;
    trace.turnID = turnID_;
    trace.segmentIndex = segmentIndex_;
    trace.turnSequence = sequence;
    trace.startedAtMs = segmentStart_.value_or(turnStart_);
    if (answerFollows) {
      for (ChatTraceStep& step : steps)
        if (step.status == ChatTraceStepStatus::running) step.status = ChatTraceStepStatus::completed;
      trace.turnStatus = ChatTraceStepStatus::completed;
      trace.hasFinalAnswer = true;
      trace.completedAtMs = steps.back().completedAtMs.value_or(at);
    } else {
      trace.turnStatus = traceStatus_;
      trace.hasFinalAnswer = false;
      if (finishedStatus_) trace.completedAtMs = completed_.value_or(at);
    }
    trace.revision = static_cast<std::int64_t>(steps.size());
    trace.steps = std::move(steps);
    LineItem line;
    line.role = "trace";
    line.text = summaryTitle(trace);
    line.timestampMs = later(turnStart_, segmentStart_.value_or(at));
    line.sequence = sequence;
    line.turnTrace = trace;
    lines_.push_back(std::move(line));
    trace_ = std::move(trace);
    ++segmentIndex_;
    pending_.clear();
    segmentStart_.reset();
    segmentSequence_.reset();
  }

  // A finished turn read with full history: commentary becomes steps of one
  // trace, the final answers follow it.
  void finishDeferred(std::int64_t turnEnd) {
    std::vector<std::size_t> finals;
    for (std::size_t n = 0; n < deferred_.size(); ++n)
      if (!deferred_[n].isCommentary) finals.push_back(n);
    if (finals.empty() && !deferred_.empty()) finals.push_back(deferred_.size() - 1);
    std::vector<ChatTraceStep> steps = std::move(finished_);
    for (std::size_t n = 0; n < deferred_.size(); ++n) {
      if (std::find(finals.begin(), finals.end(), n) != finals.end()) continue;
      const DeferredMessage& message = deferred_[n];
      const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(message.text);
      ChatTraceStep step;
      step.id = message.id.value_or("commentary-" + turnID_ + "-" + std::to_string(n));
      step.kind = ChatTraceStepKind::commentary;
      step.status = ChatTraceStepStatus::completed;
      step.title = commentaryTitle(trimmed);
      step.detail = std::string(trimmed);
      step.startedAtMs = message.timeMs;
      step.completedAtMs = message.timeMs;
      auto at = std::find_if(steps.begin(), steps.end(), [&](const ChatTraceStep& s) {
        return !s.startedAtMs || *s.startedAtMs > message.timeMs;
      });
      steps.insert(at, std::move(step));
    }
    if (!steps.empty()) {
      ChatTurnTrace trace;
      trace.turnID = turnID_;
      trace.segmentIndex = 0;
      trace.turnSequence = 1;
      trace.steps = StudioThreadItems::compactedTraceSteps(std::move(steps));
      trace.startedAtMs = turnStart_;
      trace.completedAtMs = completed_.value_or(turnEnd);
      trace.turnStatus = traceStatus_;
      trace.hasFinalAnswer = !finals.empty();
      trace.revision = static_cast<std::int64_t>(trace.steps.size());
      LineItem line;
      line.role = "trace";
      line.text = summaryTitle(trace);
      line.timestampMs = turnStart_;
      line.sequence = 1;
      line.turnTrace = trace;
      lines_.push_back(std::move(line));
      trace_ = std::move(trace);
    }
    for (std::size_t n = 0; n < finals.size(); ++n) {
      DeferredMessage& message = deferred_[finals[n]];
      LineItem line;
      line.role = "assistant";
      line.text = std::move(message.text);
      line.timestampMs = later(turnStart_ + 1, message.timeMs);
      line.sequence = static_cast<std::int64_t>(n) + 2;
      line.codexItemID = message.id;
      lines_.push_back(std::move(line));
    }
  }

  std::string turnID_;
  std::int64_t turnStart_;
  std::optional<std::int64_t> completed_;
  std::optional<std::string> finishedStatus_;
  ChatTraceStepStatus traceStatus_;
  bool fullHistory_;
  bool deferring_;

  // The counter that assistant and trace lines share (from 1).
  std::int64_t next_ = 1;
  std::int64_t imageCount_ = 0;
  std::int64_t segmentIndex_ = 0;
  std::optional<std::int64_t> segmentStart_;
  std::optional<std::int64_t> segmentSequence_;
  std::vector<ChatTraceStep> pending_;
  std::vector<ChatTraceStep> finished_;
  std::vector<DeferredMessage> deferred_;
  std::vector<LineItem> lines_;
  std::optional<ChatTurnTrace> trace_;
};

}  // namespace

Uuid StudioCLIThreadSnapshot::LineItem::stableID(std::string_view threadID, std::string_view turnID) const {
  if (clientID) return *clientID;
  const std::int64_t segment = role == "trace" && turnTrace ? turnTrace->segmentIndex : sequence;
  return ChatLine::stableID(threadID, turnID, segment, role);
}

std::vector<std::pair<std::string, std::string>> StudioCLIThreadSnapshot::Turn::roleTexts() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items.size());
  for (const LineItem& item : items) out.emplace_back(item.role, item.text);
  return out;
}

std::vector<std::pair<std::string, std::string>> StudioCLIThreadSnapshot::roleTexts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Turn& turn : turns) {
    for (auto& pair : turn.roleTexts()) out.push_back(std::move(pair));
  }
  return out;
}

StudioCLIThreadSnapshot StudioCLIThreadSnapshot::parse(const Json& thread, std::string_view threadID,
                                                       bool fullHistory, bool includeChanges,
                                                       const Sources& sources) {
  using namespace StudioThreadItems;
  StudioCLIThreadSnapshot snapshot;
  if (std::optional<std::string> name = textMember(thread, "name")) {
    std::string title = collapsedWhitespace(*name);
    if (!title.empty()) snapshot.title = Unicode::prefixOfGraphemes(title, 60);
  }
  std::optional<std::int64_t> updated = timestampMs(thread, kUpdatedKeys);
  if (!updated && sources.threadUpdatedAtMs) updated = sources.threadUpdatedAtMs(threadID);
  std::optional<std::int64_t> created = timestampMs(thread, kCreatedKeys);
  if (!created) created = uuidV7TimestampMs(threadID);
  const std::vector<Json> turns = objectsOf(member(thread, "turns"));
  std::optional<std::int64_t> firstStart;
  if (!turns.empty()) {
    firstStart = timestampMs(turns.front(), kStartedKeys);
    if (!firstStart)
      if (std::optional<std::string> id = textMember(turns.front(), "id")) firstStart = uuidV7TimestampMs(*id);
  }
  std::int64_t previous = estimatedThreadStartMs(created, firstStart, updated, turns.size(),
                                                 sources.nowMs ? sources.nowMs() : 0);

  for (const Json& turnObject : turns) {
    std::optional<std::string> turnID = textMember(turnObject, "id");
    if (!turnID) continue;
    std::optional<std::int64_t> start = timestampMs(turnObject, kStartedKeys);
    if (!start) start = uuidV7TimestampMs(*turnID);
    const std::int64_t turnStart = later(previous, start.value_or(previous + 1000));
    const std::optional<std::int64_t> completed = timestampMs(turnObject, kCompletedKeys);
    TurnBuilder builder(*turnID, turnStart, completed, finishedStatus(turnObject), fullHistory);
    const Json* items = member(turnObject, "items");
    if (items != nullptr && items->is_array())
      for (const Json& item : *items)
        if (item.is_object()) builder.add(item);

    std::optional<std::string> changeText;
    std::optional<std::int64_t> changeRevision;
    bool hasStoredPatch = false;
    if (includeChanges) {
      std::optional<StudioTurnPatch> patch;
      if (sources.turnPatch) patch = sources.turnPatch(threadID, *turnID);
      if (patch) {
        changeText = patch->text;
        changeRevision = patch->revision;
        hasStoredPatch = true;
      } else {
        changeText = fileChangePatchText(items != nullptr ? *items : Json());
      }
    }
    std::optional<Turn> turn = builder.finish(changeText, changeRevision, hasStoredPatch);
    if (!turn) continue;
    std::int64_t last = turn->completedAtMs;
    if (!turn->items.empty()) last = later(last, turn->items.back().timestampMs);
    previous = last + 1;
    snapshot.turns.push_back(std::move(*turn));
  }
  const std::int64_t lastCompleted = snapshot.turns.empty() ? 0 : snapshot.turns.back().completedAtMs;
  const std::int64_t updatedAt = later(updated.value_or(0), lastCompleted);
  if (updatedAt >= 1) snapshot.updatedAtMs = updatedAt;
  return snapshot;
}

namespace StudioThreadItems {

std::optional<std::int64_t> timestampMs(const Json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case Json::value_t::number_unsigned:
      return millisecondsFromUnsigned(value->get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const std::int64_t v = value->get<std::int64_t>();
      if (v <= 0) return std::nullopt;
      return millisecondsFromUnsigned(static_cast<std::uint64_t>(v));
    }
    case Json::value_t::number_float:
      return millisecondsFromDouble(value->get<double>());
    case Json::value_t::string: {
      const std::string& raw = value->get_ref<const std::string&>();
      const std::string_view text = Unicode::trimWhitespaceAndNewlines(raw);
      if (text.empty()) return std::nullopt;
      double number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc() && end == text.data() + text.size() && number > 0 && std::isfinite(number))
        return millisecondsFromDouble(number);
      return parseISO8601Milliseconds(text);
    }
    default:
      // Booleans, null, objects and lists carry no time.
      return std::nullopt;
  }
}

std::optional<std::int64_t> timestampMs(const Json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (const Json* value = member(object, key)) return timestampMs(value);
  return std::nullopt;
}

std::optional<std::string> finishedStatus(const Json& turn) {
  std::optional<std::string> status = textMember(turn, "status");
  if (status != "completed" && status != "failed" && status != "interrupted") return std::nullopt;
  const std::optional<std::int64_t> completed = timestampMs(turn, kFinishedKeys);
  if (!completed || *completed <= 0) return std::nullopt;
  return status;
}

std::vector<Json> textContentParts(const Json& content) {
  std::vector<Json> out;
  if (!content.is_array()) return out;
  for (const Json& part : content)
    if (textMember(part, "type") == "text") out.push_back(part);
  return out;
}

std::optional<std::string> visibleUserText(std::string_view text) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find("<source>transcript_tail_flush</source>") != std::string_view::npos ||
      trimmed.find("<realtime_transcript_tail>") != std::string_view::npos)
    return std::nullopt;
  if (trimmed.find("<realtime_delegation>") == std::string_view::npos) return std::string(trimmed);
  const std::size_t open = trimmed.find("<input>");
  if (open == std::string_view::npos) return std::string(trimmed);
  const std::size_t from = open + std::string_view("<input>").size();
  const std::size_t close = trimmed.find("</input>", from);
  if (close == std::string_view::npos) return std::string(trimmed);
  const std::string_view inner = Unicode::trimWhitespaceAndNewlines(trimmed.substr(from, close - from));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::string strippingVoiceTag(std::string_view text) {
  std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  for (std::string_view tag : {"[STATUS]", "[COMPLETE]", "[COMMENTARY]", "[ATTENTION]", "[ANALYSIS]"}) {
    if (trimmed.starts_with(tag)) return std::string(Unicode::trimWhitespaceAndNewlines(trimmed.substr(tag.size())));
  }
  return std::string(trimmed);
}

std::vector<ChatTraceStep> compactedTraceSteps(std::vector<ChatTraceStep> steps) {
  constexpr std::int64_t kPerStepBytes = 64;
  constexpr std::size_t kLongDetailBytes = 320;
  constexpr std::size_t kKeptDetailCharacters = 240;
  std::int64_t size = 0;
  for (const ChatTraceStep& step : steps)
    size += static_cast<std::int64_t>(step.title.size() + step.detail.size()) + kPerStepBytes;
  if (size <= kTraceBudgetBytes) return steps;
  for (std::size_t i = 0; i + 3 < steps.size(); ++i) {
    if (size < kTraceBudgetBytes + 1) break;
    std::string& detail = steps[i].detail;
    if (detail.size() <= kLongDetailBytes) continue;
    std::string cut = Unicode::prefixOfGraphemes(detail, kKeptDetailCharacters);
    cut += kEllipsisAfterCut;
    size -= std::max<std::int64_t>(0, static_cast<std::int64_t>(detail.size()) - static_cast<std::int64_t>(cut.size()));
    detail = std::move(cut);
  }
  if (steps.size() >= 49) {
    std::vector<ChatTraceStep> kept;
    kept.reserve(48);
    std::move(steps.begin(), steps.begin() + 12, std::back_inserter(kept));
    std::move(steps.end() - 36, steps.end(), std::back_inserter(kept));
    return kept;
  }
  return steps;
}

std::string fileChangePatchText(const Json& items) {
  std::string text;
  if (!items.is_array()) return text;
  for (const Json& item : items) {
    if (textMember(item, "type") != "fileChange" || textMember(item, "status") != "completed") continue;
    const Json* changes = member(item, "changes");
    if (changes == nullptr || !changes->is_array()) continue;
    for (const Json& change : *changes) {
      const std::optional<std::string> path = textMember(change, "path");
      const Json* kind = member(change, "kind");
      const std::optional<std::string> kindType = kind ? textMember(*kind, "type") : std::nullopt;
      const std::optional<std::string> diff = textMember(change, "diff");
      if (!path || !kind || !kind->is_object() || !kindType || !diff) continue;
      if (!text.empty()) text.push_back('\n');
      text += ChatPatch::unifiedDiff(*path, *kindType, textMember(*kind, "move_path"),
                                     ChatPatch::truncatedForPreview(*diff));
      if (text.size() > ChatPatch::previewByteLimit) return ChatPatch::truncatedForPreview(text);
    }
  }
  return text;
}

std::int64_t estimatedThreadStartMs(std::optional<std::int64_t> createdAtMs,
                                    std::optional<std::int64_t> firstTurnStartMs,
                                    std::optional<std::int64_t> updatedAtMs, std::size_t turnCount,
                                    std::int64_t nowMs) {
  if (createdAtMs) return *createdAtMs;
  if (firstTurnStartMs) {
    const std::int64_t value = *firstTurnStartMs - 1000;
    return value < 2 ? 1 : value;
  }
  const std::int64_t span = 5000 * static_cast<std::int64_t>(std::max<std::size_t>(turnCount, 1));
  if (updatedAtMs) {
    const std::int64_t value = *updatedAtMs - span;
    return value < 2 ? 1 : value;
  }
  return nowMs - span;
}

HistoryPageWalk::HistoryPageWalk(std::string threadID, std::optional<ChatHistoryCursor> cursor,
                                 std::optional<Uuid> headLineID, std::optional<std::string> afterTurnID)
    : threadID_(std::move(threadID)),
      cursor_(std::move(cursor)),
      headLineID_(headLineID),
      afterTurnID_(std::move(afterTurnID)),
      seeking_(cursor_.has_value()) {}

void HistoryPageWalk::walk(const std::vector<StudioCLIThreadSnapshot::Turn>& turns,
                           const std::optional<std::string>& batch) {
  for (auto turn = turns.rbegin(); turn != turns.rend() && !ended_; ++turn) {
    std::vector<LineItem> taken;
    for (auto item = turn->items.rbegin(); item != turn->items.rend(); ++item) {
      if (seeking_) {
        if (turn->id != cursor_->turn || item->role != cursor_->role || item->sequence != cursor_->sequence)
          continue;
        seeking_ = false;
      }
      if (budget_ > 0) {
        taken.push_back(*item);
        --budget_;
      } else {
        ended_ = true;
        next_ = ChatHistoryCursor{.batch = batch, .turn = turn->id, .role = item->role, .sequence = item->sequence};
        break;
      }
    }
    if (taken.empty()) continue;
    std::reverse(taken.begin(), taken.end());
    const bool headStopCandidate = !cursor_ && headLineID_ && afterTurnID_ && turn->id == *afterTurnID_ && !ended_;
    bool headStop = false;
    if (headStopCandidate)
      for (const LineItem& item : taken)
        if (item.stableID(threadID_, turn->id) == *headLineID_) headStop = true;
    Turn copy;
    copy.id = turn->id;
    copy.startedAtMs = turn->startedAtMs;
    copy.completedAtMs = turn->completedAtMs;
    copy.finishedStatus = turn->finishedStatus;
    copy.trace = turn->trace;
    copy.items = std::move(taken);
    turns_.insert(turns_.begin(), std::move(copy));
    if (headStop) ended_ = true;
  }
}

std::optional<StudioCLIThreadSnapshot> buildHistoryPage(const StudioCLIThreadSnapshot& snapshot,
                                                        std::string_view threadID,
                                                        const std::optional<ChatHistoryCursor>& cursor,
                                                        const std::optional<Uuid>& headLineID,
                                                        const std::optional<std::string>& afterTurnID) {
  HistoryPageWalk walk(std::string(threadID), cursor, headLineID, afterTurnID);
  walk.walk(snapshot.turns, std::nullopt);
  if (walk.seeking()) return std::nullopt;
  StudioCLIThreadSnapshot page;
  page.title = snapshot.title;
  page.updatedAtMs = snapshot.updatedAtMs;
  page.turns = std::move(walk.turns());
  page.historyCursor = walk.nextCursor();
  return page;
}

}  // namespace StudioThreadItems

}  // namespace hx
