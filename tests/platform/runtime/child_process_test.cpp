// Child processes with real programs: what they see, and that every one of
// them ends and is reaped, whoever stops first.

#include "platform/runtime/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/child_output.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Stream = ChildProcessOptions::Stream;
using Grouping = ChildProcessOptions::Grouping;

// Everything a blocking descriptor gives until end of file.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One line from a blocking descriptor, without its line feed.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

ChildProcessOptions shell(const std::string& script) {
  ChildProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.output = Stream::pipe;
  return options;
}

// Whether `pid` names no process any more, or one that is not ours to reap
// and already a zombie on its way out.
bool gone(pid_t pid) {
  // A process reaped between the open and the read makes the read fail
  // (ESRCH): that is gone too.
  const UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return true;
  char buffer[1024];
  const ssize_t n = ::read(stat.get(), buffer, sizeof buffer);
  if (n <= 0) return true;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Each open descriptor with what it refers to ("3 -> pipe:[1234]").
std::set<std::string> openDescriptors(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ignored;  // the iterator's own descriptor is gone by now
    names.insert(entry.path().filename().string() + " -> " +
                 fs::read_symlink(entry.path(), ignored).string());
  }
  return names;
}

// Whether any child of this process, running or ended, is not reaped yet.
bool hasUnreapedChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ExitStatus waitForExit(ChildProcess& child) {
    EXPECT_TRUE(loop.runUntil([&] { return child.exitStatus().has_value(); }, 20s));
    return child.exitStatus().value_or(ExitStatus{-1, -1});
  }

  ManualEventLoop loop;
};

TEST_F(ChildProcessTest, ChildSeesExactlyTheArgumentsAndEnvironmentGiven) {
  ChildProcessOptions options;
  options.program = "/usr/bin/env";
  options.environment = {{"HX_ONE", "1"}, {"HX_SPACES", "two words"}, {"EMPTY", ""}};
  options.output = Stream::pipe;
  auto child = ChildProcess::start(loop, options);
  EXPECT_EQ(readAll(child.takeOutput().get()), "EMPTY=\nHX_ONE=1\nHX_SPACES=two words\n");
  EXPECT_EQ(waitForExit(child), (ExitStatus{0, 0}));

  auto args = shell("tr '\\0' '|' < /proc/$$/cmdline");
  args.argv0 = "renamed";
  args.arguments.insert(args.arguments.end(), {"a b", "", "*"});
  auto second = ChildProcess::start(loop, args);
  EXPECT_EQ(readAll(second.takeOutput().get()), "renamed|-c|" + args.arguments[1] + "|a b||*|");
}

TEST_F(ChildProcessTest, NoDescriptorOfTheHostReachesTheChild) {
  // Descriptors left open on exec by mistake, as a library might leave them.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd leakyRead(ends[0]), leakyWrite(ends[1]);

  auto options = shell("echo started; read line");
  options.input = Stream::pipe;
  options.error = Stream::pipe;
  auto child = ChildProcess::start(loop, options);
  // Only once the shell runs: while the dynamic loader maps libraries the
  // child briefly holds descriptors of its own.
  const UniqueFd output = child.takeOutput();
  ASSERT_EQ(readLine(output.get()), "started");
  const auto open = openDescriptors(child.pid());
  ASSERT_EQ(open.size(), 3u) << ::testing::PrintToString(open);
  EXPECT_EQ(open.begin()->substr(0, 5), "0 -> ");
  EXPECT_EQ(std::next(open.begin())->substr(0, 5), "1 -> ");
  EXPECT_EQ(open.rbegin()->substr(0, 5), "2 -> ");
  child.takeInput();  // end of input ends `read`
  EXPECT_EQ(waitForExit(child).code, 1);
}

TEST_F(ChildProcessTest, ErrorCanShareTheOutputPipeInWritingOrder) {
  auto options = shell("echo one; echo two >&2; echo three");
  options.error = Stream::sameAsOutput;
  auto child = ChildProcess::start(loop, options);
  EXPECT_FALSE(child.takeError());
  EXPECT_EQ(readAll(child.takeOutput().get()), "one\ntwo\nthree\n");
  EXPECT_EQ(waitForExit(child), (ExitStatus{0, 0}));

  // With output on /dev/null the messages go there too, not to the host.
  options.output = Stream::null;
  auto quiet = ChildProcess::start(loop, options);
  EXPECT_EQ(waitForExit(quiet), (ExitStatus{0, 0}));

  auto wrong = shell("true");
  wrong.input = Stream::sameAsOutput;
  EXPECT_THROW(ChildProcess::start(loop, wrong), std::invalid_argument);
}

TEST_F(ChildProcessTest, SignalsAreResetAndWorkingFolderIsSet) {
  test::TempFolder folder;
  auto options = shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; pwd");
  options.workingDirectory = folder.path().string();
  auto child = ChildProcess::start(loop, options);
  std::istringstream lines(readAll(child.takeOutput().get()));
  std::string blocked, ignored, folderSeen;
  lines >> blocked >> blocked >> ignored >> ignored >> folderSeen;
  // The host ignores SIGPIPE; the child must start with the standard signals
  // (1-31) at their defaults and none blocked. glibc's posix_spawn leaves its
  // two internal real-time signals (32, 33) ignored, which no program relies
  // on.
  constexpr unsigned long long kStandardSignals = 0x7fffffff;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & kStandardSignals, 0u) << ignored;
  EXPECT_EQ(folderSeen, fs::canonical(folder.path()).string());
}

TEST_F(ChildProcessTest, StartFailuresNameTheProgram) {
  test::TempFolder folder;
  std::ofstream(folder / "plain") << "not a program";
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> workingDirectory;
  };
  for (const Case& c :
       {Case{"missing", (folder / "missing").string(), {}},
        Case{"not executable", (folder / "plain").string(), {}},
        Case{"bad folder", "/bin/true", (folder / "nowhere").string()}, Case{"empty", "", {}}}) {
    SCOPED_TRACE(c.name);
    ChildProcessOptions options;
    options.program = c.program;
    options.workingDirectory = c.workingDirectory;
    try {
      ChildProcess::start(loop, options);
      ADD_FAILURE() << "started";
    } catch (const ChildProcessError& error) {
      EXPECT_NE(std::string(error.what()).find(c.program.empty() ? "no program" : c.program),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_FALSE(hasUnreapedChildren());
}

TEST_F(ChildProcessTest, ExitIsReportedToCallbackAndWaiter) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  for (const Case& c :
       {Case{"exit 3", {3, 0}}, Case{"kill -KILL $$", {0, SIGKILL}}, Case{"true", {0, 0}}}) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::start(loop, shell(c.script));
    std::optional<ExitStatus> fromCallback, fromWait;
    child.onExit([&](ExitStatus status) { fromCallback = status; });
    auto waiter = spawn(loop, "wait", [&]() -> Task<void> { fromWait = co_await child.wait(); });
    EXPECT_TRUE(loop.runUntil([&] { return fromCallback && fromWait; }, 20s));
    EXPECT_EQ(fromCallback, c.status);
    EXPECT_EQ(fromWait, c.status);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.signal(SIGTERM));
    // A late onExit still hears about it, once.
    int late = 0;
    child.onExit([&](ExitStatus) { ++late; });
    loop.runUntilIdle();
    EXPECT_EQ(late, 1);
  }
  EXPECT_EQ(ExitStatus({0, 9}).describe(), "signal 9");
  EXPECT_EQ(ExitStatus({3, 0}).describe(), "exit status 3");
}

TEST_F(ChildProcessTest, StopKillsTheGrandchildrenOfItsGroup) {
  for (Grouping grouping : {Grouping::processGroup, Grouping::session}) {
    auto options = shell("sleep 1000 & echo $!; wait");
    options.grouping = grouping;
    auto child = ChildProcess::start(loop, options);
    UniqueFd output = child.takeOutput();
    const pid_t grandchild = std::stoi(readLine(output.get()));
    EXPECT_FALSE(gone(grandchild));
    child.stop(5s);
    EXPECT_EQ(waitForExit(child).signal, SIGTERM);
    EXPECT_TRUE(loop.runUntil([&] { return gone(grandchild); }, 20s));
  }
}

TEST_F(ChildProcessTest, ChildIgnoringTermIsKilledWhenTheGraceRunsOut) {
  // The ignored TERM is inherited by the exec'd sleep, so the whole group
  // shrugs SIGTERM off.
  auto options = shell("trap '' TERM; echo ready; exec sleep 1000");
  options.grouping = Grouping::processGroup;
  auto child = ChildProcess::start(loop, options);
  UniqueFd output = child.takeOutput();
  ASSERT_EQ(readLine(output.get()), "ready");
  child.stop(5s);
  child.stop(30s);  // a later, longer stop does not postpone the kill
  loop.advance(4999ms);
  EXPECT_TRUE(child.running());
  loop.advance(1ms);
  EXPECT_EQ(waitForExit(child), (ExitStatus{0, SIGKILL}));
}

TEST_F(ChildProcessTest, CancelledWaitLeavesTheChildRunning) {
  auto child = ChildProcess::start(loop, shell("exec sleep 1000"));
  bool cancelled = false;
  auto waiter = spawn(loop, "wait", [&]() -> Task<void> {
    try {
      co_await child.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  loop.advance(1s);
  waiter.cancel();
  loop.advance(0s);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(child.running());
  child.stop(1s);
  EXPECT_EQ(waitForExit(child).signal, SIGTERM);
}

TEST_F(ChildProcessTest, DroppedChildIsStoppedAndReapedByTheLoop) {
  auto options = shell("trap '' TERM; echo ready; exec sleep 1000");
  options.grouping = Grouping::processGroup;
  pid_t pid = 0;
  {
    auto child = ChildProcess::start(loop, options);
    pid = child.pid();
    UniqueFd output = child.takeOutput();
    ASSERT_EQ(readLine(output.get()), "ready");
  }
  EXPECT_FALSE(gone(pid));  // TERM ignored: it waits for the grace
  loop.advance(ChildProcess::kDefaultStopGrace);
  EXPECT_TRUE(loop.runUntil([&] { return !hasUnreapedChildren(); }, 20s));
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcessLoopEnd, LoopGoingEndsAndReapsItsChildren) {
  pid_t pid = 0;
  {
    // The child's owner is a task that never ends, so only the loop's end
    // can end the child.
    ManualEventLoop loop;
    auto child = ChildProcess::start(loop, shell("exec sleep 1000"));
    pid = child.pid();
    spawn(loop, "owner",
          [&loop, owned = std::make_shared<ChildProcess>(std::move(child))]() -> Task<void> {
            co_await sleepFor(loop, 1h);
          });
    loop.advance(1s);
  }
  EXPECT_FALSE(hasUnreapedChildren());
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcessLoopEnd, AnOutputRunEndingWithItsLoopClosesItsPipe) {
  const auto before = openDescriptors(::getpid());
  {
    ManualEventLoop loop;
    spawn(loop, "output",
          [&loop]() -> Task<void> { co_await runForOutput(loop, shell("exec sleep 1000"), 60s); });
    loop.advance(1s);
  }
  EXPECT_FALSE(hasUnreapedChildren());
  EXPECT_EQ(openDescriptors(::getpid()), before);
}

TEST_F(ChildProcessTest, PseudoTerminalIsTheChildsControllingTerminal) {
  ChildProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "tty; stty size; test -t 0 && test -t 2 && echo all-terminal"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.pseudoTerminal = ChildProcessOptions::TerminalSize{30, 100};
  auto child = ChildProcess::start(loop, options);
  UniqueFd terminal = child.takeTerminal();
  ASSERT_TRUE(terminal);
  std::string text;
  char buffer[256];
  // Reading the controlling side ends with EIO once the child has exited.
  for (ssize_t n; (n = ::read(terminal.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_NE(text.find("/dev/pts/"), std::string::npos) << text;
  EXPECT_NE(text.find("30 100\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("all-terminal"), std::string::npos) << text;
  EXPECT_EQ(waitForExit(child), (ExitStatus{0, 0}));
}

TEST_F(ChildProcessTest, ThousandStartStopCyclesLeaveNoZombieAndNoDescriptor) {
  ChildProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"1000"};
  options.input = Stream::pipe;
  options.output = Stream::pipe;
  options.error = Stream::pipe;
  options.grouping = Grouping::processGroup;
  auto cycle = [&](int count) {
    std::vector<ChildProcess> children;
    for (int i = 0; i < count; ++i) children.push_back(ChildProcess::start(loop, options));
    for (auto& child : children) child.stop(10s);
    return loop.runUntil(
        [&] {
          for (auto& child : children) {
            if (!child.exitStatus()) return false;
          }
          return true;
        },
        60s);
  };
  // The first watch makes the loop open its own epoll, eventfd and timerfd.
  ASSERT_TRUE(cycle(1));
  const auto before = openDescriptors(::getpid());
  constexpr int kCycles = 1000;
  constexpr int kBatch = 50;  // started and stopped together, so the cycles overlap
  for (int done = 0; done < kCycles; done += kBatch) ASSERT_TRUE(cycle(kBatch));
  EXPECT_FALSE(hasUnreapedChildren());
  EXPECT_EQ(openDescriptors(::getpid()), before);
}

}  // namespace
}  // namespace hx
