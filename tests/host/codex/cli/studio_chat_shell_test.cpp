// Chat shells with the real zsh through the real terminal helper (label
// slow): commands run as typed in one long-lived shell, their status and
// folder come back, the shell's end and its closing answer at once, and the
// bytes written are exactly the wrapper lines. Tests wait for the shell's
// answers or for files its commands make, never for time.

#include "host/codex/cli/studio_chat_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/shell_quote.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Result = StudioChatShell::Result;

// Long enough for a shell under the sanitizers.
constexpr Seconds kShellAnswerLimit{60};

class StudioChatShellTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(StudioChatShell::kShell, X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
    folder = fs::canonical(temp.path());
  }

  std::unique_ptr<StudioChatShell> open(const fs::path& helper = test::terminalHelper()) {
    return std::make_unique<StudioChatShell>(loop, folder, helper, folder / "home");
  }

  // Results in the order the completions came; the completions outlive a
  // failed test that returns early.
  using Results = std::shared_ptr<std::vector<Result>>;
  Results submit(StudioChatShell& shell, const std::vector<std::string>& commands) {
    auto results = std::make_shared<std::vector<Result>>();
    for (const auto& command : commands) shell.run(command, [results](Result r) { results->push_back(r); });
    return results;
  }
  std::vector<Result> runAll(StudioChatShell& shell, const std::vector<std::string>& commands) {
    auto results = submit(shell, commands);
    EXPECT_TRUE(loop.runUntil([&] { return results->size() == commands.size(); }, kShellAnswerLimit));
    return *results;
  }
  Result runOne(StudioChatShell& shell, const std::string& command) {
    auto results = runAll(shell, {command});
    return results.empty() ? Result{} : results.front();
  }

  ManualEventLoop loop;
  test::TempFolder temp;
  fs::path folder;
};

TEST_F(StudioChatShellTest, CommandsRunAsTypedWithTheirStatusAndOutput) {
  auto shell = open();
  const std::string dir = folder.string();
  const struct {
    std::string command;
    Result result;
  } cases[] = {
      {"echo 'a  b' \"it's\" 'x'\\''y'", {"a  b it's x'y\n", 0, dir, true}},
      {"false", {"", 1, dir, true}},
      {"(exit 7)", {"", 7, dir, true}},
      {"echo out; echo err >&2", {"out\nerr\n", 0, dir, true}},
      // Standard input is empty: cat ends at once.
      {"cat", {"", 0, dir, true}},
      {"printf 'a\\377b'", {"a\xef\xbf\xbd" "b", 0, dir, true}},
      {"head -c 100000 /dev/zero | tr '\\0' x",
       {std::string(32000, 'x') + "\n[Output truncated at 32KB]", 0, dir, true}},
      // The shell keeps its variables and functions between commands.
      {"greeting=hello; shout() { echo \"$1!\"; }", {"", 0, dir, true}},
      {"shout $greeting", {"hello!\n", 0, dir, true}},
  };
  for (const auto& c : cases) {
    const Result result = runOne(*shell, c.command);
    EXPECT_EQ(result.output, c.result.output) << c.command;
    EXPECT_EQ(result, c.result) << c.command;
  }
}

TEST_F(StudioChatShellTest, ChangedFolderIsReportedWholeAndKept) {
  auto shell = open();
  const fs::path odd = folder / "with: colon";
  fs::create_directory(odd);
  EXPECT_EQ(runOne(*shell, "cd " + shellQuoted(odd.string())), (Result{"", 0, odd.string(), true}));
  EXPECT_EQ(shell->currentDirectory(), odd);
  EXPECT_EQ(runOne(*shell, "pwd"), (Result{odd.string() + "\n", 0, odd.string(), true}));
  EXPECT_EQ(runOne(*shell, "cd /tmp; pwd"), (Result{"/tmp\n", 0, "/tmp", true}));
  EXPECT_EQ(shell->currentDirectory(), fs::path("/tmp"));
}

TEST_F(StudioChatShellTest, ExitEndsTheShellAndLaterCommandsAreTold) {
  auto shell = open();
  const pid_t pid = shell->pid();
  const auto results = runAll(*shell, {"echo bye; exit 3", "echo never"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Result{"bye\n", 1, folder.string(), false}));
  EXPECT_EQ(results[1], (Result{"Process exited.", 1, folder.string(), false}));
  EXPECT_TRUE(shell->closed());
  EXPECT_EQ(runOne(*shell, "echo later"), (Result{"Process exited.", 1, folder.string(), false}));
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(pid).empty(); }, kShellAnswerLimit));
}

TEST_F(StudioChatShellTest, CloseAnswersTheWaitingCommandAtOnceAndKillsTheGroup) {
  auto shell = open();
  const pid_t pid = shell->pid();
  const fs::path started = folder / "started";
  auto results = submit(*shell, {"echo before; : > " + shellQuoted(started.string()) + "; sleep 100", "echo after"});
  // zsh and its sleep.
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(started) && test::processesInGroup(pid).size() == 2; },
                            kShellAnswerLimit));

  shell->close();
  EXPECT_TRUE(results->empty());  // answers come from the loop, not from close()
  loop.runUntilIdle();            // no wait for the shell or a timer
  ASSERT_EQ(results->size(), 2u);
  // "before" may still be held back as a possible start of the marker.
  EXPECT_EQ((*results)[0].status, 130);
  EXPECT_FALSE((*results)[0].completed);
  EXPECT_EQ((*results)[0].directory, folder.string());
  EXPECT_EQ((*results)[1], (Result{"Process exited.", 1, folder.string(), false}));
  shell->close();
  loop.runUntilIdle();
  EXPECT_EQ(results->size(), 2u);
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(pid).empty(); }, kShellAnswerLimit));
}

TEST_F(StudioChatShellTest, EndlessOutputIsCappedAndEndsOnClose) {
  auto shell = open();
  auto results = submit(*shell, {"yes"});
  // Closed from the loop while the output pours in.
  int turns = 0;
  EXPECT_TRUE(loop.runUntil(
      [&] {
        if (++turns == 100) shell->close();
        return !results->empty();
      },
      kShellAnswerLimit));
  ASSERT_EQ(results->size(), 1u);
  const Result& result = results->front();
  EXPECT_EQ(result.status, 130);
  EXPECT_EQ(result.output.substr(0, 6), "y\ny\ny\n");
  EXPECT_LE(result.output.size(), 32000 + std::string_view("\n[Output truncated at 32KB]").size());
}

TEST_F(StudioChatShellTest, DroppedShellAnswersEveryCommandAndEnds) {
  auto shell = open();
  const pid_t pid = shell->pid();
  auto results = submit(*shell, {"sleep 100", "echo queued"});
  loop.runUntilIdle();
  shell.reset();
  EXPECT_TRUE(loop.runUntil([&] { return results->size() == 2; }, kShellAnswerLimit));
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], (Result{"", 130, folder.string(), false}));
  EXPECT_EQ((*results)[1].output, "Process exited.");
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(pid).empty(); }, kShellAnswerLimit));
}

TEST_F(StudioChatShellTest, CommandsGivenTogetherAnswerInOrder) {
  auto shell = open();
  const auto results = runAll(*shell, {"sleep 0.2; echo one", "echo two", "echo three"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].output, "one\n");
  EXPECT_EQ(results[1].output, "two\n");
  EXPECT_EQ(results[2].output, "three\n");
}

TEST_F(StudioChatShellTest, HelperGetsExactlyItsArgumentsEnvironmentAndWrapperLines) {
  // A helper that records what it was given and passes its input on to the
  // shell, so commands still answer.
  const fs::path recorder = folder / "recorder";
  {
    std::ofstream script(recorder);
    script << "#!/bin/sh\n"
           << "/bin/cat /proc/$$/cmdline > " << shellQuoted((folder / "args").string()) << "\n"
           << "/bin/cat /proc/$$/environ > " << shellQuoted((folder / "env").string()) << "\n"
           << "/usr/bin/tee " << shellQuoted((folder / "input").string()) << " | \"$2\" \"$3\" \"$4\"\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  auto shell = open(recorder);
  const std::vector<std::string> commands = {"echo 'it'\\''s'", "pwd"};
  const auto results = runAll(*shell, commands);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Result{"it's\n", 0, folder.string(), true}));
  EXPECT_EQ(results[1], (Result{folder.string() + "\n", 0, folder.string(), true}));

  const std::string args = readWholeFile(folder / "args").value_or("");
  EXPECT_EQ(args, "/bin/sh\0"s + recorder.string() + "\0--im-exec\0/bin/zsh\0-f\0-s\0"s);
  std::string environment = readWholeFile(folder / "env").value_or("");
  std::vector<std::string> variables;
  for (std::size_t at = 0, end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
    variables.push_back(environment.substr(at, end - at));
  }
  std::sort(variables.begin(), variables.end());
  EXPECT_EQ(variables, (std::vector<std::string>{"HOME=" + (folder / "home").string(), "LANG=en_US.UTF-8",
                                                 "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}));

  // tee may hand a line to the shell before it writes it to the file.
  std::string input;
  EXPECT_TRUE(loop.runUntil(
      [&] {
        input = readWholeFile(folder / "input").value_or("");
        return std::count(input.begin(), input.end(), '\n') == 4;
      },
      kShellAnswerLimit));
  const std::regex tokenPattern("printf '\\\\036([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}):");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(input.begin(), input.end(), tokenPattern); it != std::sregex_iterator(); ++it) {
    tokens.push_back((*it)[1]);
  }
  ASSERT_EQ(tokens.size(), 2u) << input;
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(input, StudioChatShell::wrapperLine(commands[0], tokens[0]) +
                       StudioChatShell::wrapperLine(commands[1], tokens[1]));
}

TEST_F(StudioChatShellTest, HelperThatCannotStartIsThrown) {
  EXPECT_THROW(open(folder / "no-such-helper"), ChildProcessError);
}

}  // namespace
}  // namespace hx
