// The launcher mode that the host's Codex clients start tools through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_paths.h"
#include "tests/tools/terminal/helper_process.h"

namespace hx::test {
namespace {

pid_t readPid(int fd) {
  const std::string line = readUntilContains(fd, "\n");
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

TEST(TerminalLauncher, ProgramKeepsTheHelpersIdAndLeadsItsOwnGroup) {
  PipeEnds in = makePipe();
  PipeEnds out = makePipe();
  // Started from this test, the helper is first a member of the test's group.
  const std::string script = "echo $$; read line; echo \"$0 $line\"";
  HelperProcess helper({"--im-exec", "/bin/sh", "-c", script, "tool"},
                       {.in = in.read.get(), .out = out.write.get()});
  in.read.reset();
  out.write.reset();

  EXPECT_EQ(readPid(out.read.get()), helper.pid());
  EXPECT_EQ(getpgid(helper.pid()), helper.pid());
  EXPECT_NE(getpgrp(), helper.pid());
  // The program sees its own path as argument zero.
  EXPECT_EQ(readFile("/proc/" + std::to_string(helper.pid()) + "/cmdline"),
            std::string("/bin/sh\0-c\0", 11) + script + std::string("\0tool\0", 6));

  // Standard input and output pass through.
  writeAllOrThrow(in.write.get(), "passed\n");
  EXPECT_EQ(readToEnd(out.read.get()), "tool passed\n");
  const auto status = helper.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(TerminalLauncher, SignalToTheNegativeIdReachesGrandchildren) {
  // Orphans of the launched program come to this process, so that their end
  // can be observed.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  PipeEnds out = makePipe();
  HelperProcess helper({"--im-exec", "/bin/sh", "-c", "sleep 1000 & echo $!; wait"},
                       {.out = out.write.get()});
  out.write.reset();
  const pid_t grandchild = readPid(out.read.get());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(getpgid(grandchild), helper.pid());

  ASSERT_EQ(kill(-helper.pid(), SIGTERM), 0);
  const auto status = helper.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  int grandchildStatus = 0;
  ASSERT_EQ(waitpid(grandchild, &grandchildStatus, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(grandchildStatus) && WTERMSIG(grandchildStatus) == SIGTERM);
}

TEST(TerminalLauncher, ProgramThatCannotRunExits127) {
  // The path is used as given: no search of PATH.
  for (const char* program : {"/nonexistent/tool", "sh", "/"}) {
    const Finished run = runHelper({"--im-exec", program, "-c", "true"});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 127) << program;
    EXPECT_EQ(run.out + run.err, "") << program;
  }
}

TEST(TerminalHelper, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--im-exec"},
      {"--host", "extra"},
      {"--connect"},
      {"--connect", "/tmp/a.sock", "extra"},
      {"--HOST"},
      {"host"},
      {"--bogus", "--host"},
  };
  for (const auto& args : cases) {
    const Finished run = runHelper(args);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2)
        << testing::PrintToString(args);
    EXPECT_EQ(run.err, "Halvix private terminal helper\n") << testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace hx::test
