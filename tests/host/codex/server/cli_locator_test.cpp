#include "host/codex/server/codex_cli_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/codex/shared/codex_shared_server_paths.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

const std::string kCodexApp = "/Applications/Codex.app/Contents/Resources/codex";
const std::string kChatApp = "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";

CodexExecutableTest existing(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.count(path) != 0; };
}

class CLILocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  test::TempFolder folder;
};

TEST_F(CLILocatorTest, DefaultCandidatesInOrder) {
  const std::string home = (folder / "home").string();
  ::setenv("PATH", "/usr/bin:relative::/opt/x/", 1);
  EXPECT_EQ(defaultCodexCLICandidates(),
            (std::vector<std::string>{"/opt/homebrew/bin/codex", "/usr/local/bin/codex", home + "/.local/bin/codex",
                                      kCodexApp, kChatApp, home + "/.bun/bin/codex", home + "/.local/node/bin/codex",
                                      "/usr/bin/codex", "/opt/x//codex"}));
  ::unsetenv("PATH");
  EXPECT_EQ(defaultCodexCLICandidates().size(), 7u);
}

TEST_F(CLILocatorTest, DesktopCopiesWin) {
  const auto candidates = std::vector<std::string>{"/opt/homebrew/bin/codex", kCodexApp, kChatApp};
  const auto all = existing({"/opt/homebrew/bin/codex", kCodexApp, kChatApp});
  EXPECT_EQ(preferredCodexCLIPath(candidates, std::set<std::string>{"/Applications/ChatGPT.app"}, all), kChatApp);
  EXPECT_EQ(preferredCodexCLIPath(candidates, std::set<std::string>{}, all), kCodexApp);
  // A copy running from elsewhere does not count as the desktop app.
  EXPECT_EQ(preferredCodexCLIPath(candidates, std::set<std::string>{"/Users/me/ChatGPT.app"}, all), kCodexApp);
  EXPECT_EQ(preferredCodexCLIPath(candidates, std::set<std::string>{}, existing({"/opt/homebrew/bin/codex"})),
            "/opt/homebrew/bin/codex");
  EXPECT_EQ(preferredCodexCLIPath(candidates, std::set<std::string>{}, existing({})), std::nullopt);
}

TEST_F(CLILocatorTest, TheShimIsNeverChosen) {
  const fs::path shim = CodexSharedServerPaths::installedShimURL();
  for (const fs::path& file : {shim, folder / "other" / "halvix-codex-shim", folder / "real" / "codex"}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), 0755);
  }
  fs::create_directories(folder / "bin");
  fs::create_symlink(shim, folder / "bin" / "codex");
  fs::create_symlink(folder / "other" / "halvix-codex-shim", folder / "bin" / "codex2");
  EXPECT_EQ(firstUsableCodexCLIPath({(folder / "bin" / "codex").string(), (folder / "bin" / "codex2").string(),
                                     shim.string(), (folder / "real" / "codex").string()}),
            (folder / "real" / "codex").string());
  EXPECT_EQ(firstUsableCodexCLIPath({(folder / "bin" / "codex").string()}), std::nullopt);
}

TEST_F(CLILocatorTest, RunningBundlesComeFromProcesses) {
  const fs::path bundle = folder / "Fake.app";
  const fs::path program = bundle / "Contents" / "MacOS" / "sleep";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "sleep", "30", nullptr);
    _exit(127);
  }
  bool seen = false;
  for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
    seen = runningApplicationBundles().count(bundle.string()) != 0;
    if (!seen) ::usleep(10'000);  // until the child has executed the program
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace hx
