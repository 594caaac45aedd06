#include "core/chat/chat_timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"

namespace hx {
namespace {

constexpr Seconds kGroupGap{300.0};
constexpr std::array<std::string_view, 5> kKnownRoles = {"user", "trace", "assistant", "progress",
                                                         "changes"};

std::string daySeconds(WallTime dayStart) {
  return std::to_string(static_cast<std::int64_t>(dayStart.unixSeconds()));
}

bool holdsTrace(const ChatLine& line) { return line.role == "trace" && line.turnTrace.has_value(); }

bool isLive(std::span<const ChatLine* const> group, const std::string& turn,
            const std::optional<std::string>& liveTurnID) {
  if (liveTurnID && *liveTurnID == turn) return true;
  return std::ranges::any_of(group, [](const ChatLine* line) {
    return line->isStreaming == true ||
           (holdsTrace(*line) && line->turnTrace->turnStatus == ChatTraceStepStatus::running);
  });
}

// The lines of one finished turn folded into users, one trace line, the final
// answers, file changes and the rest.
void foldTurn(const std::string& turn, std::span<const ChatLine* const> group,
              std::vector<ChatLine>& out) {
  std::vector<const ChatLine*> traceLines;
  std::vector<const ChatLine*> users, body, changes, others;
  for (const ChatLine* line : group) {
    if (holdsTrace(*line)) traceLines.push_back(line);
    if (line->role == "user") {
      users.push_back(line);
    } else if (line->role == "trace" || line->role == "assistant" || line->role == "progress") {
      body.push_back(line);
    } else if (line->role == "changes") {
      changes.push_back(line);
    } else if (std::ranges::find(kKnownRoles, line->role) == kKnownRoles.end()) {
      others.push_back(line);
    }
  }
  const ChatLine& firstTrace = *traceLines.front();

  // Final answers: assistant lines after the last trace line.
  std::ptrdiff_t lastTrace = -1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i]->role == "trace") lastTrace = static_cast<std::ptrdiff_t>(i);
  }
  std::vector<std::size_t> finals;
  const auto pick = [&](bool afterLastTrace, bool skipCommentary) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (afterLastTrace && static_cast<std::ptrdiff_t>(i) <= lastTrace) continue;
      if (body[i]->role != "assistant") continue;
      if (skipCommentary && body[i]->isCommentary == true) continue;
      finals.push_back(i);
    }
  };
  pick(true, true);
  if (finals.empty()) pick(true, false);
  if (finals.empty()) pick(false, true);
  const auto isFinal = [&](std::size_t i) { return std::ranges::find(finals, i) != finals.end(); };

  bool hasStart = false;
  bool hasEnd = false;
  for (const ChatLine* line : traceLines) {
    const ChatTurnTrace& trace = *line->turnTrace;
    hasStart = hasStart || trace.startedAtMs || std::ranges::any_of(trace.steps, [](const auto& s) {
                 return s.startedAtMs.has_value();
               });
    hasEnd = hasEnd || trace.completedAtMs || std::ranges::any_of(trace.steps, [](const auto& s) {
               return s.completedAtMs.has_value();
             });
  }

  std::vector<ChatTraceSegmentEntry> segments;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const ChatLine& line = *body[i];
    if (holdsTrace(line)) {
      segments.push_back({.trace = *line.turnTrace});
    } else if (line.role == "assistant" && !isFinal(i)) {
      segments.push_back(
          {.commentary = ChatTraceCommentary{
               line.codexItemID.value_or(line.id.toString()), line.text,
               !hasStart && !hasEnd ? std::optional(lineMilliseconds(line.date)) : std::nullopt}});
    }
  }

  std::optional<std::int64_t> start;
  if (!hasStart) start = lineMilliseconds(users.empty() ? firstTrace.date : users.back()->date);
  std::optional<std::int64_t> end;
  if (!hasEnd) {
    end = lineMilliseconds(finals.empty() ? traceLines.back()->date : body[finals.back()]->date);
  }

  std::vector<ChatLine> answers;
  for (std::size_t m = 0; m < finals.size(); ++m) {
    ChatLine answer = *body[finals[m]];
    const auto number = static_cast<std::int64_t>(m + 2);
    answer.turnSequence = std::max(answer.turnSequence, number);
    answer.isStreaming = false;
    if (answer.date < firstTrace.date) {
      answer.date = firstTrace.date + Seconds(static_cast<double>(number - 1) * 0.001);
    }
    answers.push_back(std::move(answer));
  }

  const auto merged =
      ChatTurnTrace::merging(turn, segments, start, end, std::nullopt, !finals.empty());
  for (const ChatLine* user : users) out.push_back(*user);
  if (merged) {
    out.push_back(ChatLine{.id = firstTrace.id,
                           .role = "trace",
                           .text = summaryTitle(*merged),
                           .date = firstTrace.date,
                           .origin = firstTrace.origin,
                           .codexTurnID = turn,
                           .turnSequence = 1,
                           .turnTrace = *merged});
  }
  for (ChatLine& answer : answers) out.push_back(std::move(answer));
  for (const ChatLine* line : changes) out.push_back(*line);
  for (const ChatLine* line : others) out.push_back(*line);
}

// A line's key for host turns: its turn, else its own id.
std::string turnKey(const ChatLine& line) {
  return line.codexTurnID ? *line.codexTurnID : line.id.toString();
}

struct RawItem {
  std::variant<const ChatLine*, const TimelineVideoItem*> item;
  std::size_t number = 0;
  // Where the item sorts: its own date, except for a line of a gathered turn
  // (below).
  WallTime placed;

  WallTime date() const { return placed; }
  const ChatLine* line() const { return item.index() == 0 ? std::get<0>(item) : nullptr; }
};

bool inTurn(const ChatLine& line, const std::string& turn) {
  return line.codexTurnID && *line.codexTurnID == turn;
}

// The consolidated lines as items. A turn's lines stand together in the order
// the consolidation gave them (its user lines first), but their dates come
// from different clocks: this device's stamp of its own message, the
// computer's stamps of the stream, Codex's times in a history page. Sorted by
// date alone, a trace dated a moment before the message that started its
// turn would be drawn above it; so no line of a turn sorts before the one
// ahead of it in the turn.
std::vector<RawItem> lineItems(std::span<const ChatLine> consolidated) {
  std::vector<RawItem> items;
  items.reserve(consolidated.size());
  for (const ChatLine& line : consolidated) {
    WallTime placed = line.date;
    if (!items.empty() && line.codexTurnID && !line.codexTurnID->empty() &&
        inTurn(*items.back().line(), *line.codexTurnID)) {
      placed = std::max(placed, items.back().placed);
    }
    items.push_back({&line, items.size(), placed});
  }
  return items;
}

bool startsNewGroup(const ChatLine& line, const RawItem* next, const ChatCalendar& calendar) {
  if (next == nullptr || next->line() == nullptr) return true;
  const ChatLine& following = *next->line();
  if (!calendar.isSameDay(line.date, following.date)) return true;
  if (following.role != line.role || following.origin != line.origin) return true;
  if (!(following.date - line.date < kGroupGap)) return true;
  return line.origin == MessageOrigin::host && turnKey(line) != turnKey(following);
}

}  // namespace

std::string ChatTimelineEntry::id() const {
  if (const auto* capsule = std::get_if<Capsule>(&value)) return capsule->id;
  if (const auto* line = std::get_if<Line>(&value)) return line->line.id.toString();
  return "video-" + std::get<TimelineVideoItem>(value).id.toString();
}

WallTime ChatTimelineEntry::date() const {
  if (const auto* capsule = std::get_if<Capsule>(&value)) return capsule->date;
  if (const auto* line = std::get_if<Line>(&value)) return line->line.date;
  return std::get<TimelineVideoItem>(value).started;
}

std::string ChatTimelineBuilder::timeLabel(WallTime date, const ChatCalendar& calendar) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", calendar.hour(date), calendar.minute(date));
  return text;
}

std::string ChatTimelineBuilder::dayLabel(WallTime date, const ChatCalendar& calendar,
                                          WallTime now) {
  if (calendar.isSameDay(date, now)) return "Today";
  return calendar.abbreviatedDate(date);
}

std::vector<ChatLine> ChatTimelineBuilder::consolidateTurnLines(
    std::span<const ChatLine> lines, const std::optional<std::string>& liveTurnID) {
  std::map<std::string, std::vector<const ChatLine*>> groups;
  for (const ChatLine& line : lines) {
    if (line.codexTurnID && !line.codexTurnID->empty()) groups[*line.codexTurnID].push_back(&line);
  }
  std::vector<ChatLine> out;
  std::set<std::string> emitted;
  for (const ChatLine& line : lines) {
    if (!line.codexTurnID || line.codexTurnID->empty()) {
      out.push_back(line);
      continue;
    }
    const std::string& turn = *line.codexTurnID;
    if (!emitted.insert(turn).second) continue;
    const std::vector<const ChatLine*>& group = groups[turn];
    const bool hasTraceLine =
        std::ranges::any_of(group, [](const ChatLine* l) { return holdsTrace(*l); });
    if (isLive(group, turn, liveTurnID) || !hasTraceLine) {
      for (const ChatLine* member : group) out.push_back(*member);
    } else {
      foldTurn(turn, group, out);
    }
  }
  return out;
}

std::vector<ChatTimelineEntry> ChatTimelineBuilder::build(
    std::span<const ChatLine> lines, std::span<const TimelineVideoItem> videos,
    const std::optional<std::string>& liveTurnID, const ChatCalendar& calendar, WallTime now) {
  const std::vector<ChatLine> consolidated = consolidateTurnLines(lines, liveTurnID);
  std::vector<RawItem> items = lineItems(consolidated);
  if (!consolidated.empty()) {
    const WallTime cutOff = consolidated.front().date;
    for (const TimelineVideoItem& video : videos) {
      if (video.started >= cutOff) items.push_back({&video, items.size(), video.started});
    }
  }
  std::ranges::sort(items, [](const RawItem& a, const RawItem& b) {
    return a.date() != b.date() ? a.date() < b.date() : a.number < b.number;
  });

  std::vector<ChatTimelineEntry> entries;
  std::optional<WallTime> lastDay;
  std::optional<std::string> lastTurn;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RawItem& item = items[i];
    const WallTime dayStart = calendar.startOfDay(item.date());
    const bool newDay = !lastDay || !calendar.isSameDay(*lastDay, dayStart);
    const ChatLine* line = item.line();
    if (line != nullptr && line->origin == MessageOrigin::host) {
      const std::string key = turnKey(*line);
      const std::string time = timeLabel(line->date, calendar);
      if (newDay) {
        entries.push_back(
            {ChatTimelineEntry::Capsule{"host-day-" + daySeconds(dayStart) + "-" + key, line->date,
                                        dayLabel(line->date, calendar, now) + " " + time, true}});
        lastDay = dayStart;
      } else if (lastTurn != key) {
        entries.push_back({ChatTimelineEntry::Capsule{"host-turn-" + key, line->date, time, true}});
      }
      lastTurn = key;
    } else {
      if (newDay) {
        entries.push_back({ChatTimelineEntry::Capsule{
            "day-" + daySeconds(dayStart), dayStart, dayLabel(item.date(), calendar, now), false}});
        lastDay = dayStart;
      }
      lastTurn.reset();
    }
    if (line == nullptr) {
      entries.push_back({*std::get<1>(item.item)});
    } else {
      const RawItem* next = i + 1 < items.size() ? &items[i + 1] : nullptr;
      entries.push_back({ChatTimelineEntry::Line{*line, startsNewGroup(*line, next, calendar)}});
    }
  }
  return entries;
}

std::vector<CatalogProjectNode> applyingPendingThreadEdits(
    std::span<const CatalogProjectNode> nodes, const CachedChatHost& host) {
  std::vector<CatalogProjectNode> out;
  out.reserve(nodes.size());
  for (const CatalogProjectNode& node : nodes) {
    CatalogProjectNode edited{node.projectID, node.name, {}};
    for (const CatalogSessionSummary& session : node.sessions) {
      if (host.pendingDeletedThreadIDs.contains(session.threadID)) continue;
      CatalogSessionSummary kept = session;
      if (const auto rename = host.pendingRenamedThreads.find(session.threadID);
          rename != host.pendingRenamedThreads.end()) {
        kept.title = rename->second;
      }
      edited.sessions.push_back(std::move(kept));
    }
    out.push_back(std::move(edited));
  }
  return out;
}

bool containsSelectedRoom(std::span<const Uuid> rooms, const std::optional<Uuid>& selected) {
  return selected && std::ranges::find(rooms, *selected) != rooms.end();
}

}  // namespace hx
