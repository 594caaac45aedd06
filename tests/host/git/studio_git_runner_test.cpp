// How git is started and bounded: the exact command line and environment
// (seen by a helper that records them), output limits and exit mapping (a
// helper that prints), and time limits with real git on virtual time.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/git/chat_patch.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/loop_thread.h"
#include "tests/host/git/git_service_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

using namespace std::chrono_literals;
using Action = GitOperationRequest::Action;
using RunOptions = StudioGitService::RunOptions;

const std::vector<std::string> fixedArguments{"--im-exec",       "/usr/bin/git", "--no-pager",
                                              "--literal-pathspecs", "-c",       "color.ui=false",
                                              "-c",              "core.quotepath=false"};

// Sets variables in the test process for one scope.
class InheritedVariables {
 public:
  explicit InheritedVariables(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~InheritedVariables() {
    for (const auto& [name, value] : variables_) ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::string> variables_;
};

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class GitRunnerTest : public GitServiceTest {
 protected:
  // A helper that prints `script`'s output whatever it is asked.
  StudioGitService printingService(const std::string& script) {
    writeScript(calls.path() / "printer", script);
    return StudioGitService(sandbox.repo(), calls.path() / "printer");
  }

  TempFolder calls;
  CommandRecorder recorder;
};

TEST_F(GitRunnerTest, StageRunsGitThroughTheHelperWithFixedOptionsAndACleanedEnvironment) {
  sandbox.write("a.txt", "a\n");
  const InheritedVariables inherited({{"GIT_DIR", (calls.path() / "elsewhere.git").string()},
                                      {"GIT_WORK_TREE", calls.path().string()},
                                      {"GIT_INDEX_FILE", (calls.path() / "index").string()},
                                      {"GIT_ASKPASS", "/bin/false"},
                                      {"SSH_ASKPASS", "/bin/false"},
                                      {"GIT_TERMINAL_PROMPT", "1"},
                                      {"LC_ALL", "de_DE.UTF-8"}});
  const StudioGitService service(sandbox.repo(), recorder.helper());
  GitOperationRequest request;
  request.action = Action::stage;
  request.expectedVersion = await(service.status()).version;
  await(service.perform(request));

  std::vector<std::string> expected = fixedArguments;
  expected.insert(expected.end(), {"add", "-A", "--", "."});
  EXPECT_EQ(recorder.call(), expected);
  // The inherited GIT_DIR pointed nowhere useful: git worked on the folder.
  EXPECT_EQ(sandbox.git({"diff", "--cached", "--name-only"}), "a.txt\n");

  const auto changing = recorder.environment();
  const auto reading = recorder.environment(1);
  for (const auto* gone : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ASKPASS", "SSH_ASKPASS"}) {
    EXPECT_FALSE(changing.contains(gone)) << gone;
    EXPECT_FALSE(reading.contains(gone)) << gone;
  }
  for (const auto& env : {changing, reading}) {
    EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(env.at("GIT_EDITOR"), "true");
    EXPECT_EQ(env.at("LC_ALL"), "C");
    EXPECT_EQ(env.at("HOME"), std::getenv("HOME"));  // the rest is inherited
  }
  EXPECT_EQ(reading.at("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_FALSE(changing.contains("GIT_OPTIONAL_LOCKS"));
}

TEST_F(GitRunnerTest, GitRunsAsLeaderOfItsOwnSessionWithoutInput) {
  writeScript(calls.path() / "probe", "set -- $(cat /proc/$$/stat)\necho $$ $5 $6\ncat\necho err >&2\n");
  const auto service =
      printingService("exec '" + terminalHelper().string() + "' --im-exec '" + (calls.path() / "probe").string() + "'\n");
  const std::string output = await(service.run({"ignored"}, RunOptions::reading()));
  std::istringstream words(output);
  std::string pid, group, session;
  words >> pid >> group >> session;
  EXPECT_EQ(pid, group);
  EXPECT_EQ(pid, session);
  EXPECT_EQ(output.find("err"), std::string::npos);  // a reading run drops its errors
  EXPECT_NE(await(service.run({"ignored"}, RunOptions::changing())).find("err"), std::string::npos);
}

TEST_F(GitRunnerTest, OutputIsKeptToTheLimitOrCutWithTheNotice) {
  const auto printing = [&](std::size_t bytes) {
    return printingService("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a\n");
  };
  EXPECT_EQ(await(printing(524288).run({}, RunOptions::reading())).size(), 524288u);
  EXPECT_EQ(failureOf(printing(524289).run({}, RunOptions::reading())), "Repository too large.");
  EXPECT_EQ(failureOf(printing(524289).run({}, RunOptions::changing())), "Repository too large.");

  const std::string notice(ChatPatch::truncationNotice);
  const RunOptions preview{.outputLimit = ChatPatch::previewByteLimit, .allowsTruncation = true};
  const std::string cut = await(printing(200000).run({}, preview));
  EXPECT_EQ(cut, std::string(98304, 'a') + notice);
  const RunOptions whole{.outputLimit = StudioGitService::fullDiffLimit, .allowsTruncation = true};
  EXPECT_EQ(await(printing(200000).run({}, whole)), std::string(200000, 'a'));
  const std::string wholeCut = await(printing(1843201).run({}, whole));
  EXPECT_EQ(wholeCut.size(), 1843200u + notice.size());
  EXPECT_TRUE(wholeCut.ends_with(notice));
  EXPECT_EQ(await(printing(1843200).run({}, whole)).size(), 1843200u);
}

TEST_F(GitRunnerTest, ExitStatusMapsToSuccessOrTheTrimmedOutput) {
  const struct {
    std::string script;
    bool acceptsExitOne;
    std::string result;
  } cases[] = {
      {"printf 'same\\n'; exit 0", false, "same\n"},
      {"printf 'differs\\n'; exit 1", true, "differs\n"},
      {"printf '  \\n fatal: no\\n\\n'; exit 1", false, "failed: fatal: no"},
      {"exit 2", true, "failed: Git failed."},
      {"printf ' \\n\\t'; exit 128", false, "failed: Git failed."},
      {"printf 'caf\\303'; exit 1", false, "failed: caf\xef\xbf\xbd"},
      {"kill -9 $$", false, "failed: Git failed."},
  };
  for (const auto& c : cases) {
    const auto service = printingService(c.script + "\n");
    const RunOptions options{.acceptsExitOne = c.acceptsExitOne};
    std::string result;
    try {
      result = await(service.run({}, options));
    } catch (const StudioGitService::Failure& failure) {
      result = "failed: " + failure.message();
    }
    EXPECT_EQ(result, c.result) << c.script;
  }
  // Only the first 1600 bytes speak for a failure.
  const auto longFailure = printingService("head -c 5000 /dev/zero | tr '\\0' e; exit 1\n");
  EXPECT_EQ(failureOf(longFailure.run({}, RunOptions::reading())), std::string(1600, 'e'));
  // A helper that does not start is the platform's error.
  const StudioGitService noHelper(sandbox.repo(), calls.path() / "missing");
  EXPECT_THROW(await(noHelper.run({"status"}, RunOptions::reading())), ChildProcessError);
}

TEST_F(GitRunnerTest, RequestsRunOnAWorkerWhileTheCallerOnlyAwaits) {
  LoopThread worker("git worker");
  sandbox.write("a.txt", "a\n");
  GitOperationRequest request;
  // The task keeps its own copy of the service: the caller's may go first.
  const auto result = await(service().performOn(worker.loop(), request));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.status->files.size(), 1u);
  request.action = Action::readFile;
  EXPECT_EQ(failureOf(service().performOn(worker.loop(), request)), "Choose a file.");
}

TEST_F(GitRunnerTest, ReadingFailuresSayOnlyGitFailed) {
  // git's own message went to /dev/null.
  EXPECT_EQ(failureOf(service().run({"rev-parse", "--verify", "HEAD"}, RunOptions::reading())), "Git failed.");
}

// Spawns the task and gives a flag set once it has ended, with its failure.
struct Pending {
  bool done = false;
  std::string failure;
};

Task<void> track(std::shared_ptr<Pending> pending, Task<GitOperationResult> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    pending->failure = error.what();
  }
  pending->done = true;
}

std::shared_ptr<Pending> start(EventLoop& loop, Task<GitOperationResult> task) {
  auto pending = std::make_shared<Pending>();
  spawn(loop, track(pending, std::move(task)), "git under test");
  return pending;
}

void waitForFile(ManualEventLoop& loop, const std::filesystem::path& path) {
  ASSERT_TRUE(loop.runUntil([&] { return std::filesystem::exists(path); }, 60s)) << path;
}

pid_t pidIn(const std::filesystem::path& path) { return std::stoi(readFile(path)); }

// A script that writes its process id to `marker` (whole, for a reader that
// polls) and then stalls with `stall`.
std::string stallingScript(const std::filesystem::path& marker, const std::string& stall) {
  const std::string file = "'" + marker.string() + "'";
  return "echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; " + stall + "\n";
}

class GitTimeLimitTest : public GitRunnerTest {
 protected:
  // Starts the request, waits for the stalling script's process id, and
  // checks that the run ends exactly when `limit` has passed on the loop's
  // clock, taking the script with it. Gives the run's failure.
  std::string failureAtLimit(GitOperationRequest request, Seconds limit) {
    const auto git = service();
    const auto pending = start(loop, git.perform(std::move(request)));
    waitForFile(loop, marker);
    const pid_t stalled = pidIn(marker);
    loop.advance(limit - Seconds(0.1));
    loop.runUntil([] { return false; }, 0.2s);
    EXPECT_FALSE(pending->done);
    loop.advance(Seconds(0.1));
    EXPECT_TRUE(loop.runUntil([&] { return pending->done; }, 60s));
    EXPECT_TRUE(loop.runUntil([&] { return processGone(stalled); }, 10s));
    return pending->failure;
  }

  std::filesystem::path marker = calls.path() / "stalled.pid";
};

TEST_F(GitTimeLimitTest, AReadStuckInAHookEndsAtTenSecondsWithEverythingItStarted) {
  sandbox.write("a.txt", "a\n");
  writeScript(calls.path() / "monitor", stallingScript(marker, "exec sleep 100"));
  sandbox.git({"config", "core.fsmonitor", (calls.path() / "monitor").string()});
  EXPECT_EQ(failureAtLimit(GitOperationRequest{}, StudioGitService::readingTimeLimit), "Git failed.");
}

TEST_F(GitTimeLimitTest, ACommitStuckInItsHookEndsAtFortySeconds) {
  sandbox.commitAll("first");
  sandbox.write("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  writeScript(sandbox.repo() / ".git/hooks/pre-commit", "echo stalling >&2; " + stallingScript(marker, "sleep 100"));
  auto request = current(Action::commit);
  request.message = "stuck";
  // A changing run reports what git and its hook had written.
  EXPECT_EQ(failureAtLimit(request, StudioGitService::changingTimeLimit), "stalling");
  EXPECT_EQ(sandbox.run({"rev-parse", "--verify", "HEAD~1"}).status, 128);  // still one commit
}

TEST_F(GitRunnerTest, AJobAHookLeavesOnThePipeHoldsNothing) {
  sandbox.commitAll("first");
  sandbox.write("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  const auto marker = calls.path() / "job.pid";
  writeScript(sandbox.repo() / ".git/hooks/pre-commit", "sleep 100 & echo $! > '" + marker.string() + "'\n");
  auto request = current(Action::commit);
  request.message = "with a job left behind";
  const auto git = service();
  const auto pending = start(loop, git.perform(request));
  // No virtual time passes: the run ends when git does.
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }, 60s));
  EXPECT_EQ(pending->failure, "");
  const pid_t job = pidIn(marker);
  EXPECT_FALSE(processGone(job));
  ::kill(job, SIGKILL);
  EXPECT_EQ(sandbox.git({"log", "-1", "--format=%s"}), "with a job left behind\n");
}

}  // namespace
}  // namespace hx::test
