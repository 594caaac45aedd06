// The sandbox probe against stand-ins for the Codex tool: one whose sandbox
// lets every write through, one that refuses to run, one that is missing,
// and a probe folder that lies inside the workspace.

#include "host/codex/server/codex_sandbox_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

// A stand-in whose sandbox command runs the command after "--" as it is.
constexpr const char* kNoSandbox = R"(while [ "$1" != "--" ]; do shift; done; shift; exec "$@")";

class CodexSandboxProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { CodexSandboxProbe::forgetRemembered(); }
  void TearDown() override { CodexSandboxProbe::forgetRemembered(); }

  std::string tool(const std::string& name, const std::string& body) {
    const std::filesystem::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  test::TempFolder folder;
  std::filesystem::path workspace = [this] {
    std::filesystem::create_directories(folder / "workspace");
    return folder / "workspace";
  }();
  std::filesystem::path outside = folder / "probe";
  EventLoop loop;
};

TEST_F(CodexSandboxProbeTest, OnlyAWriteThatLandsOutsideTheWorkspaceCountsAsNotHolding) {
  struct Case {
    const char* what;
    std::string cli;
    std::vector<std::filesystem::path> outside;
    bool holds;
    std::optional<bool> remembered;
  };
  const Case cases[] = {
      {"no sandbox at all", tool("open", kNoSandbox), {outside}, false, false},
      {"a first folder inside the workspace is passed over",
       tool("open-2", kNoSandbox),
       {workspace / "probe", outside},
       false,
       false},
      {"a tool that refuses",
       tool("refusing", "echo 'no sandbox command' >&2; exit 2"),
       {outside},
       true,
       true},
      {"a missing tool", (folder / "missing").string(), {outside}, true, std::nullopt},
      {"every folder inside the workspace",
       tool("open-3", kNoSandbox),
       {workspace / "probe"},
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(blockOn(loop, CodexSandboxProbe::sandboxHolds(loop, c.cli, workspace, c.outside)),
              c.holds);
    EXPECT_EQ(CodexSandboxProbe::remembered(c.cli), c.remembered);
    // The probe's file never stays behind.
    for (const auto& f : c.outside) {
      if (std::filesystem::exists(f)) {
        EXPECT_TRUE(std::filesystem::is_empty(f));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(workspace / "probe"));
  }
}

TEST_F(CodexSandboxProbeTest, TheAnswerIsKeptForTheToolsPath) {
  const std::string cli = tool("open", kNoSandbox);
  ASSERT_FALSE(blockOn(loop, CodexSandboxProbe::sandboxHolds(loop, cli, workspace, {outside})));
  // The tool changes, the answer of this run does not.
  tool("open", "exit 2");
  EXPECT_FALSE(blockOn(loop, CodexSandboxProbe::sandboxHolds(loop, cli, workspace, {outside})));
}

}  // namespace
}  // namespace hx
