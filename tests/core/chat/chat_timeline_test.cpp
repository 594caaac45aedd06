#include "core/chat/chat_timeline.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/chat/chat_trace_presentation.h"

namespace hx {
namespace {

// 2024-03-04 (a Monday) 09:05:00 UTC and later moments.
const WallTime kMonday = WallTime::fromUnixSeconds(1709543100);
WallTime at(double secondsAfter) { return kMonday + Seconds(secondsAfter); }
const ChatCalendar kUtc("UTC", "en_US");

Uuid idOf(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

ChatLine line(int n, std::string role, double when, MessageOrigin origin = MessageOrigin::host,
              std::optional<std::string> turn = std::nullopt) {
  return ChatLine{.id = idOf(n),
                  .role = std::move(role),
                  .text = "line " + std::to_string(n),
                  .date = at(when),
                  .origin = origin,
                  .codexTurnID = std::move(turn)};
}

ChatLine client(int n, double when) { return line(n, "user", when, MessageOrigin::client); }

// Entries as short texts: "[capsule id|text]", "line n tail", "video".
std::vector<std::string> outline(const std::vector<ChatTimelineEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (const auto* c = std::get_if<ChatTimelineEntry::Capsule>(&entry.value)) {
      out.push_back("[" + c->id + "|" + c->text + (c->isFromHost ? "|host" : "") + "]");
    } else if (const auto* l = std::get_if<ChatTimelineEntry::Line>(&entry.value)) {
      out.push_back(l->line.text + (l->tail ? " tail" : ""));
    } else {
      out.push_back("video " + entry.id());
    }
  }
  return out;
}

std::vector<ChatTimelineEntry> build(const std::vector<ChatLine>& lines,
                                     const std::vector<TimelineVideoItem>& videos = {},
                                     WallTime now = at(0)) {
  return ChatTimelineBuilder::build(lines, videos, std::nullopt, kUtc, now);
}

const std::string kMondayStart = "1709510400";  // 2024-03-04 00:00 UTC
const std::string kTuesdayStart = "1709596800";

TEST(ChatCalendar, DaysClockAndLabels) {
  EXPECT_EQ(kUtc.startOfDay(at(0)).unixSeconds(), 1709510400);
  EXPECT_EQ(ChatTimelineBuilder::timeLabel(at(0), kUtc), "09:05");
  EXPECT_EQ(ChatTimelineBuilder::timeLabel(at(12 * 3600 + 25 * 60), kUtc), "21:30");
  EXPECT_EQ(ChatTimelineBuilder::dayLabel(at(14 * 3600), kUtc, at(0)), "Today");
  EXPECT_EQ(ChatTimelineBuilder::dayLabel(at(-24 * 3600), kUtc, at(0)), "Sun, Mar 3");
  const ChatCalendar german("Europe/Berlin", "de_DE");
  EXPECT_EQ(ChatTimelineBuilder::timeLabel(at(0), german), "10:05");
  EXPECT_EQ(ChatTimelineBuilder::dayLabel(at(-24 * 3600), german, at(0)), "So., 3. M\u00E4rz");
  // 23:30 UTC is already the next day in Berlin.
  EXPECT_FALSE(german.isSameDay(at(14 * 3600 + 25 * 60), at(0)));
  EXPECT_TRUE(kUtc.isSameDay(at(14 * 3600 + 25 * 60), at(0)));
}

TEST(ChatCalendar, FixedPatternsInTheCalendarsZone) {
  EXPECT_EQ(kUtc.format(WallTime::fromUnixSeconds(0), "MM-dd HH:mm"), "01-01 00:00");
  EXPECT_EQ(kUtc.format(at(12 * 3600 + 25 * 60), "MM-dd HH:mm"), "03-04 21:30");
  // The zone moves the clock and, past midnight, the day; the pattern keeps
  // the order whatever the locale would write.
  const ChatCalendar berlin("Europe/Berlin", "de_DE");
  EXPECT_EQ(berlin.format(at(14 * 3600 + 25 * 60), "MM-dd HH:mm"), "03-05 00:30");
}

TEST(ChatTimeline, EmptyAndVideos) {
  const TimelineVideoItem before{idOf(90), at(-1), 5, true};
  const TimelineVideoItem same{idOf(91), at(0), 5, false};
  EXPECT_TRUE(build({}, {before, same}).empty());
  EXPECT_EQ(outline(build({client(1, 0)}, {before, same})),
            (std::vector<std::string>{"[day-" + kMondayStart + "|Today]", "line 1 tail",
                                      "video video-00000000-0000-0000-0000-00000000005B"}));
}

TEST(ChatTimeline, HostTurnsAndDays) {
  const std::string turn = "turn-1";
  const struct {
    const char* name;
    std::vector<ChatLine> lines;
    std::vector<std::string> outline;
  } cases[] = {
      {"two host lines of one turn, the day's first items",
       {line(1, "assistant", 0, MessageOrigin::host, turn),
        line(2, "assistant", 60, MessageOrigin::host, turn)},
       {"[host-day-" + kMondayStart + "-turn-1|Today 09:05|host]", "line 1", "line 2 tail"}},
      {"the same 300 seconds apart",
       {line(1, "assistant", 0, MessageOrigin::host, turn),
        line(2, "assistant", 300, MessageOrigin::host, turn)},
       {"[host-day-" + kMondayStart + "-turn-1|Today 09:05|host]", "line 1 tail", "line 2 tail"}},
      {"host lines after a client line get a turn capsule",
       {client(1, 0), line(2, "assistant", 10, MessageOrigin::host, turn),
        line(3, "assistant", 20, MessageOrigin::host, turn)},
       {"[day-" + kMondayStart + "|Today]", "line 1 tail", "[host-turn-turn-1|09:05|host]",
        "line 2", "line 3 tail"}},
      {"a client line between host lines of one turn",
       {line(1, "assistant", 0, MessageOrigin::host, turn), client(2, 10),
        line(3, "assistant", 20, MessageOrigin::host, turn)},
       {"[host-day-" + kMondayStart + "-turn-1|Today 09:05|host]", "line 1 tail", "line 2 tail",
        "[host-turn-turn-1|09:05|host]", "line 3 tail"}},
      {"host lines without a turn: one capsule each",
       {line(1, "system", 0), line(2, "system", 10)},
       {"[host-day-" + kMondayStart + "-00000000-0000-0000-0000-000000000001|Today 09:05|host]",
        "line 1 tail", "[host-turn-00000000-0000-0000-0000-000000000002|09:05|host]",
        "line 2 tail"}},
      {"a client line on a day a host line opened gets no capsule",
       {line(1, "assistant", 0, MessageOrigin::host, turn), client(2, 10)},
       {"[host-day-" + kMondayStart + "-turn-1|Today 09:05|host]", "line 1 tail", "line 2 tail"}},
      {"user then assistant within a minute: different roles",
       {client(1, 0), line(2, "assistant", 30, MessageOrigin::client)},
       {"[day-" + kMondayStart + "|Today]", "line 1 tail", "line 2 tail"}},
      {"two client lines group",
       {client(1, 0), client(2, 30)},
       {"[day-" + kMondayStart + "|Today]", "line 1", "line 2 tail"}},
      {"a turn spanning midnight",
       {client(1, 14 * 3600), line(2, "assistant", 14 * 3600 + 3000, MessageOrigin::host, turn),
        line(3, "assistant", 14 * 3600 + 3660, MessageOrigin::host, turn)},
       {"[day-" + kMondayStart + "|Today]", "line 1 tail", "[host-turn-turn-1|23:55|host]",
        "line 2 tail", "[host-day-" + kTuesdayStart + "-turn-1|Tue, Mar 5 00:06|host]",
        "line 3 tail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(outline(build(c.lines)), c.outline) << c.name;
}

TEST(ChatTimeline, DayChangeForClientLinesAndOrder) {
  // Lines out of date order are sorted; a new day gets a "day-" capsule dated
  // at its start.
  const auto entries = build({client(2, 86400), client(1, 0)}, {}, at(86400));
  EXPECT_EQ(outline(entries),
            (std::vector<std::string>{"[day-" + kMondayStart + "|Mon, Mar 4]", "line 1 tail",
                                      "[day-" + kTuesdayStart + "|Today]", "line 2 tail"}));
  EXPECT_EQ(entries[2].date(), WallTime::fromUnixSeconds(1709596800));
  EXPECT_EQ(entries[1].id(), "00000000-0000-0000-0000-000000000001");
  // Rebuilding gives the same identities.
  const auto again = build({client(2, 86400), client(1, 0)}, {}, at(86400));
  EXPECT_EQ(entries, again);
}

ChatTurnTrace segment(std::int64_t index, std::vector<ChatTraceStep> steps,
                      ChatTraceStepStatus status = ChatTraceStepStatus::completed) {
  return ChatTurnTrace{.turnID = "T",
                       .segmentIndex = index,
                       .turnSequence = index * 2 + 1,
                       .steps = std::move(steps),
                       .turnStatus = status};
}

ChatTraceStep planStep(std::string id) {
  return ChatTraceStep{.id = std::move(id),
                       .kind = ChatTraceStepKind::plan,
                       .status = ChatTraceStepStatus::completed,
                       .title = "Plan"};
}

ChatLine traceLine(int n, double when, ChatTurnTrace trace) {
  ChatLine l = line(n, "trace", when, MessageOrigin::host, "T");
  l.turnTrace = std::move(trace);
  return l;
}

ChatLine assistant(int n, double when, bool commentary = false) {
  ChatLine l = line(n, "assistant", when, MessageOrigin::host, "T");
  if (commentary) l.isCommentary = true;
  return l;
}

std::vector<std::string> texts(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.role + ":" + l.text);
  return out;
}

TEST(ConsolidateTurnLines, GathersTurnsAndLeavesLiveOnesAlone) {
  const std::vector<ChatLine> lines = {line(1, "user", 0, MessageOrigin::client, "T"),
                                       client(2, 1),
                                       line(3, "assistant", 2, MessageOrigin::host, "T"),
                                       line(4, "system", 3),
                                       line(5, "assistant", 4, MessageOrigin::host, "U"),
                                       line(6, "assistant", 5, MessageOrigin::host, "")};
  // No trace lines: each turn gathered at its first line, otherwise unchanged.
  EXPECT_EQ(texts(ChatTimelineBuilder::consolidateTurnLines(lines, std::nullopt)),
            (std::vector<std::string>{"user:line 1", "assistant:line 3", "user:line 2",
                                      "system:line 4", "assistant:line 5", "assistant:line 6"}));
  EXPECT_TRUE(
      ChatTimelineBuilder::consolidateTurnLines(std::vector<ChatLine>{}, std::nullopt).empty());

  const std::vector<ChatLine> finished = {traceLine(1, 0, segment(0, {planStep("a")})),
                                          assistant(2, 1)};
  EXPECT_NE(ChatTimelineBuilder::consolidateTurnLines(finished, std::nullopt), finished);
  EXPECT_EQ(ChatTimelineBuilder::consolidateTurnLines(finished, std::string("T")), finished);
  std::vector<ChatLine> streaming = finished;
  streaming[1].isStreaming = true;
  EXPECT_EQ(ChatTimelineBuilder::consolidateTurnLines(streaming, std::nullopt), streaming);
  const std::vector<ChatLine> running = {
      traceLine(1, 0, segment(0, {planStep("a")}, ChatTraceStepStatus::running)), assistant(2, 1)};
  EXPECT_EQ(ChatTimelineBuilder::consolidateTurnLines(running, std::nullopt), running);
  // A turn a peer dated past any millisecond count folds with its times held.
  const std::vector<ChatLine> far = {traceLine(1, 1e300, segment(0, {planStep("a")})),
                                     assistant(2, 1e300)};
  const std::vector<ChatLine> folded = ChatTimelineBuilder::consolidateTurnLines(far, std::nullopt);
  ASSERT_TRUE(folded.front().turnTrace);
  EXPECT_EQ(folded.front().turnTrace->startedAtMs, std::numeric_limits<std::int64_t>::max());
}

TEST(ConsolidateTurnLines, FoldsAFinishedTurn) {
  ChatLine user = line(1, "user", 0, MessageOrigin::client, "T");
  ChatLine commentary = assistant(3, 20, true);
  commentary.codexItemID = "msg_c";
  commentary.text = "Checking the tests.";
  ChatLine progress = line(7, "progress", 25, MessageOrigin::host, "T");
  ChatLine final = assistant(5, 40);
  final.turnSequence = 4;
  ChatLine changes = line(6, "changes", 50, MessageOrigin::host, "T");
  const std::vector<ChatLine> lines = {
      user,     traceLine(2, 10, segment(0, {planStep("a")})), commentary,
      progress, traceLine(4, 30, segment(1, {planStep("b")})), final,
      changes};

  const auto folded = ChatTimelineBuilder::consolidateTurnLines(lines, std::nullopt);
  ASSERT_EQ(folded.size(), 4u);
  EXPECT_EQ(folded[0], user);
  const ChatLine& trace = folded[1];
  EXPECT_EQ(trace.id, idOf(2));
  EXPECT_EQ(trace.role, "trace");
  EXPECT_EQ(trace.date, at(10));
  EXPECT_EQ(trace.turnSequence, 1);
  EXPECT_EQ(trace.codexTurnID, "T");
  ASSERT_TRUE(trace.turnTrace);
  // Neither the traces nor their steps carry times: the fold takes the user
  // line's date as start and the final answer's as end, and dates the
  // commentary.
  const auto ms = [](double s) { return static_cast<std::int64_t>(at(s).unixSeconds() * 1000); };
  EXPECT_EQ(trace.turnTrace->startedAtMs, ms(0));
  EXPECT_EQ(trace.turnTrace->completedAtMs, ms(40));
  ASSERT_EQ(trace.turnTrace->steps.size(), 3u);
  EXPECT_EQ(trace.turnTrace->steps[1].id, "msg_c");
  EXPECT_EQ(trace.turnTrace->steps[1].title, "Checking the tests.");
  EXPECT_EQ(trace.turnTrace->steps[1].startedAtMs, ms(20));
  EXPECT_TRUE(trace.turnTrace->hasFinalAnswer);
  EXPECT_EQ(trace.text, summaryTitle(*trace.turnTrace));
  EXPECT_EQ(trace.text, "Worked for 40s");

  ChatLine expectedFinal = final;
  expectedFinal.isStreaming = false;  // and its turn sequence 4 stays above 2
  EXPECT_EQ(folded[2], expectedFinal);
  EXPECT_EQ(folded[3], changes);
}

TEST(ConsolidateTurnLines, FinalAnswers) {
  // After the last trace line a commentary and a plain answer: only the plain
  // one is final.
  const auto a = ChatTimelineBuilder::consolidateTurnLines(
      std::vector<ChatLine>{traceLine(1, 10, segment(0, {planStep("a")})), assistant(2, 20, true),
                            assistant(3, 30)},
      std::nullopt);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"trace:Worked for 20s", "assistant:line 3"}));
  EXPECT_EQ(a[0].turnTrace->steps.size(), 2u);

  // Only answers before the last trace line: the non-commentary ones are final,
  // moved behind the first trace line 1 ms apart.
  const auto b = ChatTimelineBuilder::consolidateTurnLines(
      std::vector<ChatLine>{assistant(1, 0), assistant(2, 1), assistant(3, 2, true),
                            traceLine(4, 10, segment(0, {planStep("a")}))},
      std::nullopt);
  // The fold runs from the commentary (2 s) to the last answer's own date (1 s):
  // no time at all, shown as one second.
  EXPECT_EQ(texts(b), (std::vector<std::string>{"trace:Worked for 1s", "assistant:line 1",
                                                "assistant:line 2"}));
  EXPECT_EQ(b[1].date, at(10) + Seconds(0.001));
  EXPECT_EQ(b[2].date, at(10) + Seconds(0.002));
  EXPECT_EQ(b[1].turnSequence, 2);
  EXPECT_EQ(b[2].turnSequence, 3);

  // Times carried by the traces win over the lines' dates.
  ChatTurnTrace timed = segment(0, {planStep("a")});
  timed.startedAtMs = 1000;
  timed.completedAtMs = 4000;
  const auto c = ChatTimelineBuilder::consolidateTurnLines(
      std::vector<ChatLine>{traceLine(1, 10, timed), assistant(2, 20)}, std::nullopt);
  EXPECT_EQ(c[0].text, "Worked for 3s");
  // A trace line without steps merges to nothing: the answers stay.
  const auto d = ChatTimelineBuilder::consolidateTurnLines(
      std::vector<ChatLine>{line(1, "user", 0, MessageOrigin::client, "T"),
                            traceLine(2, 10, segment(0, {})), assistant(3, 20)},
      std::nullopt);
  EXPECT_EQ(texts(d), (std::vector<std::string>{"user:line 1", "assistant:line 3"}));
}

// The roles of the entries' lines, "capsule" and "video" for the others.
std::vector<std::string> roles(const std::vector<ChatTimelineEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (std::holds_alternative<ChatTimelineEntry::Capsule>(entry.value)) {
      out.push_back("capsule");
    } else if (const auto* l = std::get_if<ChatTimelineEntry::Line>(&entry.value)) {
      out.push_back(l->line.role);
    } else {
      out.push_back("video");
    }
  }
  return out;
}

TEST(ChatTimeline, ATurnKeepsItsOrderWhateverClockDatedItsLines) {
  // The device stamps its own message; the computer and Codex stamp the
  // turn's other lines, so a trace may carry a date before the message that
  // started it.
  const auto turnLine = [](int n, std::string role, double when, MessageOrigin origin) {
    return line(n, std::move(role), when, origin, "T");
  };
  // The trace of a turn this device started is the device's too.
  const auto ownTrace = [](int n, double when, ChatTurnTrace trace) {
    ChatLine l = traceLine(n, when, std::move(trace));
    l.origin = MessageOrigin::client;
    return l;
  };
  const ChatTurnTrace done = segment(0, {planStep("a")});
  const ChatTurnTrace running = segment(0, {planStep("a")}, ChatTraceStepStatus::running);
  const struct {
    const char* name;
    std::vector<ChatLine> lines;
    std::vector<TimelineVideoItem> videos;
    std::vector<std::string> roles;
  } cases[] = {
      {"a finished turn of this device, its trace dated before the message",
       {turnLine(1, "user", 10, MessageOrigin::client), ownTrace(2, 5, done),
        turnLine(3, "assistant", 20, MessageOrigin::client)},
       {},
       {"capsule", "user", "trace", "assistant"}},
      {"a running turn, its trace dated before the message",
       {turnLine(1, "user", 10, MessageOrigin::client), ownTrace(2, 5, running)},
       {},
       {"capsule", "user", "trace"}},
      {"a turn posted elsewhere: one capsule above its message",
       {turnLine(1, "user", 10, MessageOrigin::host), traceLine(2, 5, done),
        turnLine(3, "assistant", 20, MessageOrigin::host)},
       {},
       {"capsule", "user", "trace", "assistant"}},
      {"a line of no turn dated between them goes above the turn",
       {turnLine(1, "user", 10, MessageOrigin::client), ownTrace(2, 5, running), client(3, 7)},
       {},
       {"capsule", "user", "user", "trace"}},
      {"a video keeps its place by date",
       {turnLine(1, "user", 10, MessageOrigin::client), ownTrace(2, 5, running),
        turnLine(3, "assistant", 30, MessageOrigin::client)},
       {TimelineVideoItem{.id = idOf(9), .started = at(20), .duration = 1, .completed = true}},
       {"capsule", "user", "trace", "video", "assistant"}},
  };
  for (const auto& c : cases) {
    const auto entries = build(c.lines, c.videos);
    EXPECT_EQ(roles(entries), c.roles) << c.name;
    // Each line still shows its own time.
    for (const auto& entry : entries) {
      if (const auto* l = std::get_if<ChatTimelineEntry::Line>(&entry.value)) {
        EXPECT_EQ(entry.date(), l->line.date) << c.name;
      }
    }
  }
}

TEST(SessionList, PendingEditsAndSelection) {
  CachedChatHost host;
  host.pendingDeletedThreadIDs = {"gone", "both"};
  host.pendingRenamedThreads = {{"renamed", "New title"}, {"both", "Ignored"}};
  const std::vector<CatalogProjectNode> nodes = {
      {"p1",
       "One",
       {{"gone", "G", 1, "", false},
        {"renamed", "Old", 2, "pre", true},
        {"kept", "K", 3, "", false}}},
      {"p2", "Two", {{"both", "B", 4, "", false}}},
  };
  const auto edited = applyingPendingThreadEdits(nodes, host);
  ASSERT_EQ(edited.size(), 2u);
  EXPECT_EQ(
      edited[0],
      (CatalogProjectNode{
          "p1", "One", {{"renamed", "New title", 2, "pre", true}, {"kept", "K", 3, "", false}}}));
  EXPECT_EQ(edited[1], (CatalogProjectNode{"p2", "Two", {}}));

  const std::vector<Uuid> rooms = {idOf(1), idOf(2)};
  EXPECT_TRUE(containsSelectedRoom(rooms, idOf(2)));
  EXPECT_FALSE(containsSelectedRoom(rooms, idOf(3)));
  EXPECT_FALSE(containsSelectedRoom(rooms, std::nullopt));
  EXPECT_FALSE(containsSelectedRoom({}, idOf(1)));
}

}  // namespace
}  // namespace hx
