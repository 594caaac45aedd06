// The sandbox probe with the pinned Codex tool (npm): its sandbox command
// runs a write inside the workspace, and the probe reports whether a write
// outside it is kept out on this computer.

#include <gtest/gtest.h>

#include "host/codex/server/codex_sandbox_probe.h"
#include "platform/runtime/child_output.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

TEST(CodexSandboxProbePeerTest, ThePinnedToolsSandboxIsAskedAndItsAnswerKept) {
  const std::filesystem::path cli = test::codexCli();
  if (cli.empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
  test::MockModel model;
  test::CodexHome home(model.port());
  home.exportEnvironment();
  // Outside the workspace and the temporary folder, which the sandbox
  // leaves writable.
  test::TempFolder outside(test::binaryDir() / "sandbox-probes");
  CodexSandboxProbe::forgetRemembered();
  EventLoop loop;

  // The same command writing inside the workspace: the tool runs it.
  ChildProcessOptions inside;
  inside.program = cli.string();
  inside.arguments = {"sandbox",
                      "-P",
                      ":workspace",
                      "-C",
                      home.workspace().string(),
                      "--",
                      "/bin/sh",
                      "-c",
                      "printf x > \"$1\"",
                      "sh",
                      (home.workspace() / "inside").string()};
  inside.environment = currentEnvironment();
  const ChildOutput ran = blockOn(loop, runForOutput(loop, std::move(inside), Seconds(60)));
  EXPECT_TRUE(ran.status.succeeded());
  EXPECT_TRUE(std::filesystem::exists(home.workspace() / "inside"));

  const bool holds =
      blockOn(loop, CodexSandboxProbe::sandboxHolds(loop, cli.string(), home.workspace(),
                                                    {outside.path() / "probe"}));
  std::cout << "Codex's sandbox on this computer: " << (holds ? "holds" : "does not hold") << "\n";
  RecordProperty("codexSandboxHolds", holds ? "yes" : "no");
  EXPECT_EQ(CodexSandboxProbe::remembered(cli.string()), holds);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path() / "probe"));
  CodexSandboxProbe::forgetRemembered();
}

}  // namespace
}  // namespace hx
