// The shell windows' rules without a display: stepping through a window's
// commands on its command line, and what a window draws of its entries.

#include "remote/app/shell_window_view.h"

#include <gtest/gtest.h>

#include "remote/app/shell_window_actions.h"

namespace hx {
namespace {

TEST(ShellWindowHistoryTest, StepsGoFromTheNewestToTheOldestAndBackToAnEmptyLine) {
  struct Case {
    const char* name;
    std::vector<bool> olderSteps;
    std::string draft;
    std::optional<std::size_t> cursor;
  };
  const std::vector<Case> cases = {
      {"one older: the newest", {true}, "pwd", 2},
      {"to the oldest", {true, true, true}, "ls", 0},
      {"the oldest stays", {true, true, true, true}, "ls", 0},
      {"older then newer", {true, true, false}, "pwd", 2},
      {"past the newest: an empty line", {true, false}, "", std::nullopt},
      {"newer with no step before: nothing", {false}, "typed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSessionState window(1, "host", "Studio", std::nullopt, WallTime{});
    for (const char* command : {"ls", "cd src", "pwd"}) window.submit(command, WallTime{});
    window.setDraft("typed");
    for (const bool older : c.olderSteps) ShellWindowActions::stepHistory(window, older);
    EXPECT_EQ(window.draft(), c.draft);
    EXPECT_EQ(window.historyCursor(), c.cursor);
  }
}

TEST(ShellWindowHistoryTest, AWindowWithoutCommandsKeepsItsLine) {
  TerminalSessionState window(1, "host", "Studio", std::nullopt, WallTime{});
  window.setDraft("typed");
  ShellWindowActions::stepHistory(window, true);
  EXPECT_EQ(window.draft(), "typed");
  EXPECT_EQ(window.historyCursor(), std::nullopt);
}

TEST(ShellWindowViewTest, EntriesShowTheirCommandOutputAndHowTheyEnded) {
  const ShellWindowState state{
      .number = 3,
      .hostLabel = "Studio",
      .cwd = "/srv",
      .entries = {{.command = "echo hi", .cwd = "~", .output = "hi\n", .exitCode = 0},
                  {.command = "sleep 30", .cwd = "/srv", .output = "^C", .exitCode = 130},
                  {.command = "make", .cwd = "/srv", .running = true},
                  {.output = "Terminal unavailable.", .exitCode = 1}}};
  const ShellWindowView view = ShellViews::shellWindow(state);
  EXPECT_EQ(view.title, "Terminal 3 — Studio");
  EXPECT_EQ(view.prompt, "/srv $");
  EXPECT_TRUE(view.running);
  EXPECT_EQ(view.entries, (std::vector<ShellWindowView::Entry>{
                              {.prompt = "~ $ echo hi", .output = "hi\n"},
                              {.prompt = "/srv $ sleep 30", .output = "^C", .status = "Exit 130"},
                              {.prompt = "/srv $ make", .status = "Running…"},
                              {.output = "Terminal unavailable.", .status = "Exit 1"}}));
  EXPECT_EQ(ShellViews::shellWindow({.number = 1}).title, "Terminal 1");
  EXPECT_FALSE(ShellViews::shellWindow({.number = 1}).running);
}

}  // namespace
}  // namespace hx
