// The desktop launcher with stand-in terminal programs: which one it picks,
// what it runs, and when it reports a window that did not open.
#include "platform/terminalwindow/desktop_terminal_window.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class DesktopTerminal : public testing::Test {
 protected:
  // A terminal program that notes how it was called and runs the command it
  // was given, then exits with `status`.
  std::string program(const std::string& name, int status, fs::perms perms = fs::perms::owner_all) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" \"$WINDOW_HINT\" > '"
                        << record_.string() << "'\n\"$2\"\nexit " << status << "\n";
    fs::permissions(path, perms);
    return path.string();
  }
  fs::path command() {
    const fs::path path = folder_ / "Remote Terminal.sh";
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (folder_ / "ran").string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  test::TempFolder folder_;
  fs::path record_ = folder_ / "record";
  ManualEventLoop loop_;
};

TEST_F(DesktopTerminal, RunsTheFirstInstalledProgramWithTheCommand) {
  const std::string skipped = program("not-executable", 0, fs::perms::owner_read);
  const std::string used = program("terminal", 0);
  DesktopTerminalWindow launcher(
      loop_, {{"WINDOW_HINT", "given"}},
      {(folder_ / "missing").string(), skipped, used, program("later", 0)});
  ASSERT_TRUE(launcher.available());
  std::vector<std::string> failures;
  const fs::path script = command();
  launcher.open(script, [&](const std::string& reason) { failures.push_back(reason); });
  ASSERT_TRUE(loop_.runUntil([&] { return fs::exists(folder_ / "ran"); }));
  EXPECT_EQ(test::readFile(record_), used + "|-e|" + script.string() + "|given|");
  loop_.runUntilIdle();
  EXPECT_TRUE(failures.empty());
}

TEST_F(DesktopTerminal, ReportsAWindowThatDidNotOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string reason;
  };
  const Case cases[] = {
      {"no program", {(folder_ / "missing").string()}, "No terminal program is installed."},
      {"program fails", {program("failing", 3)}, "The terminal program ended with exit status 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopTerminalWindow launcher(loop_, {}, c.programs);
    std::vector<std::string> failures;
    launcher.open(command(), [&](const std::string& reason) { failures.push_back(reason); });
    EXPECT_TRUE(failures.empty()) << "reported from inside open()";
    ASSERT_TRUE(loop_.runUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{c.reason});
  }
}

}  // namespace
}  // namespace hx
