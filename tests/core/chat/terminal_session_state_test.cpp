#include "core/chat/terminal_session_state.h"

#include <gtest/gtest.h>

namespace hx {

struct TerminalSessionStateTestAccess {
  static std::vector<TerminalEntry>& entries(TerminalSessionState& w) { return w.entries_; }
};

namespace {

const WallTime kNow = WallTime::fromReferenceSeconds(1000);

TerminalSessionState window() { return TerminalSessionState(1, "host", "Studio", "/p", kNow); }

TEST(TerminalSessionState, NewWindow) {
  const TerminalSessionState w = window();
  EXPECT_EQ(w.cwd(), "~");
  EXPECT_TRUE(w.entries().empty());
  EXPECT_EQ(w.draft(), "");
  EXPECT_TRUE(w.history().empty());
  EXPECT_FALSE(w.historyCursor());
  EXPECT_FALSE(w.hasRunningEntry());
  EXPECT_EQ(w.openedAt(), kNow);
  EXPECT_EQ(w.number(), 1);
  EXPECT_EQ(w.project(), "/p");
  EXPECT_NE(window().id(), w.id());

  EXPECT_EQ(nextTerminalWindowNumber(std::vector<int>{1, 3}), 4);
  EXPECT_EQ(nextTerminalWindowNumber(std::vector<int>{}), 1);
}

TEST(TerminalSessionState, SubmittingCommands) {
  TerminalSessionState w = window();
  int changes = 0;
  w.onWillChange = [&] { ++changes; };

  const auto first = w.submit("  ls -la \n", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command, "ls -la");
  EXPECT_EQ(first->cwd, "~");
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->date, kNow);
  EXPECT_EQ(w.entries(), std::vector{*first});
  EXPECT_TRUE(w.hasRunningEntry());
  EXPECT_EQ(changes, 1);

  // The same command twice: one history entry, two entries.
  ASSERT_TRUE(w.submit("ls -la", kNow));
  EXPECT_EQ(w.history(), std::vector<std::string>{"ls -la"});
  EXPECT_EQ(w.entries().size(), 2u);

  // Nothing for blanks or an over-long command.
  EXPECT_FALSE(w.submit(" \n\t", kNow));
  EXPECT_FALSE(w.submit(std::string(16001, 'x'), kNow));
  EXPECT_TRUE(w.submit(std::string(16000, 'x'), kNow));
  EXPECT_EQ(w.entries().size(), 3u);

  // "clear" empties the entries, is remembered, and sends nothing.
  EXPECT_FALSE(w.submit("clear", kNow));
  EXPECT_TRUE(w.entries().empty());
  EXPECT_EQ(w.history().back(), "clear");
  EXPECT_FALSE(w.submit("cls", kNow));
  EXPECT_TRUE(w.submit("CLEAR", kNow));
  EXPECT_EQ(w.entries().size(), 1u);

  // Changing the history cursor notifies nobody.
  const int before = changes;
  w.setHistoryCursor(2);
  EXPECT_EQ(changes, before);
  w.setDraft("typing");
  EXPECT_EQ(changes, before + 1);
}

TEST(TerminalSessionState, AnInterruptPutsCaretCOnALineOfItsOwn) {
  TerminalSessionState w = window();
  ASSERT_TRUE(w.submit("make", kNow));
  ASSERT_TRUE(w.submit("sleep 30", kNow));
  ASSERT_TRUE(w.submit("true", kNow));
  std::vector<TerminalEntry>& entries = TerminalSessionStateTestAccess::entries(w);
  entries[0].output = "building";
  entries[2].running = false;
  entries[2].exitCode = 0;
  w.interrupt();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ended = {
      {w.entries()[0].output, w.entries()[0].exitCode},
      {w.entries()[1].output, w.entries()[1].exitCode},
      {w.entries()[2].output, w.entries()[2].exitCode}};
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
                       {"building\n^C", 130}, {"^C", 130}, {"", 0}}));
  EXPECT_FALSE(w.hasRunningEntry());
}

TEST(TerminalSessionState, HistoryAndEntryLimits) {
  TerminalSessionState w = window();
  for (int i = 0; i < 101; ++i) w.submit("cmd " + std::to_string(i), kNow);
  EXPECT_EQ(w.history().size(), 100u);
  EXPECT_EQ(w.history().front(), "cmd 1");
  for (int i = 101; i < 201; ++i) w.submit("cmd " + std::to_string(i), kNow);
  EXPECT_EQ(w.entries().size(), 200u);
  EXPECT_EQ(w.entries().front().command, "cmd 1");
}

TEST(TerminalSessionState, HostReports) {
  TerminalSessionState w = window();
  const TerminalEntry entry = *w.submit("make", kNow);
  w.applyOutput(entry.id, "/w", "\x1B[1;32mok\x1B[0m\r\ndone\x1B]0;title\x07", 0);
  EXPECT_EQ(w.cwd(), "/w");
  EXPECT_EQ(w.entries()[0].output, "ok\ndone");
  EXPECT_EQ(w.entries()[0].exitCode, 0);
  EXPECT_FALSE(w.hasRunningEntry());

  // A report for an unknown entry changes only the folder; an empty one keeps it.
  w.applyOutput(Uuid::random(), "", "x", 1);
  EXPECT_EQ(w.cwd(), "/w");
  EXPECT_EQ(w.entries().size(), 1u);

  const Uuid request = Uuid::random();
  w.applyState("", "Mac Studio", 0, request, kNow);
  EXPECT_EQ(w.hostLabel(), "Mac Studio");
  EXPECT_EQ(w.entries().size(), 1u);
  w.applyState("/x", "", 127, request, kNow);
  EXPECT_EQ(w.cwd(), "/x");
  EXPECT_EQ(w.entries().back(), (TerminalEntry{.id = request,
                                               .cwd = "/x",
                                               .output = "Terminal unavailable.",
                                               .exitCode = 127,
                                               .running = false,
                                               .date = kNow}));

  // An entry whose end never comes stays running.
  w.submit("sleep 100", kNow);
  EXPECT_TRUE(w.hasRunningEntry());
}

TEST(StripTerminalEscapes, Sequences) {
  const struct {
    const char* text;
    const char* stripped;
  } cases[] = {
      {"\x1B[31mred\x1B[0m", "red"},
      {"\x1B[?25l\x1B[2J\x1B[H", ""},
      {"\x1B[1 q", ""},
      {"\x1B]0;window title\x07prompt", "prompt"},
      {"\x1B]8;;http://x\x1B\\link\x1B]8;;\x1B\\", "link"},
      {"a\r\nb\rc\n", "a\nb\rc\n"},
      // The escapes go first: a CR and an LF with one between are a line break.
      {"a\r\x1B[0m\nb", "a\nb"},
      {"a\r\x1B]0;title\x07\x1B[K\nb", "a\nb"},
      {"\x1B[31", "\x1B[31"},
      {"\x1B]0;no end", "\x1B]0;no end"},
      {"\x1B(B", "\x1B(B"},
      {"caf\xC3\xA9 \x1B[0m", "caf\xC3\xA9 "},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTerminalEscapes(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace hx
