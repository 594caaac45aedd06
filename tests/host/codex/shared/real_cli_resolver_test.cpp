#include "host/codex/shared/codex_real_cli_resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

void makeExecutable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

// HOME and XDG_DATA_HOME point into a test folder for the whole test, so the
// installed shim's place is known.
class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(folder / "home");
  }

  std::optional<std::string> resolveWith(const std::vector<std::string>& candidates,
                                         const std::optional<std::string>& excluded = std::nullopt) {
    return CodexRealCLIResolver::resolve(excluded, {}, candidates);
  }

  test::TempFolder folder;
};

TEST_F(ResolverTest, DefaultCandidatesInOrder) {
  const std::string home = (folder / "home").string();
  const CodexEnvironment environment{{"HALVIX_REAL_CODEX_CLI", "  /usr/local/bin/codex\n"},
                                     {"CODEX_APP_RUNTIME_CLI_PATH", "   "},
                                     {"PATH", "bin::/usr/bin:/opt/x/"}};
  EXPECT_EQ(CodexRealCLIResolver::defaultCandidates(environment),
            (std::vector<std::string>{
                "/usr/local/bin/codex",
                "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                "/Applications/Codex.app/Contents/Resources/codex",
                "/opt/homebrew/bin/codex",
                "/usr/local/bin/codex",
                home + "/.local/bin/codex",
                home + "/.bun/bin/codex",
                home + "/.local/node/bin/codex",
                "/usr/bin/codex",
                "/opt/x//codex",
            }));
  EXPECT_EQ(CodexRealCLIResolver::defaultCandidates({}).size(), 7u);
}

TEST_F(ResolverTest, NeverPicksTheShim) {
  const fs::path shim = CodexSharedServerPaths::installedShimURL();
  makeExecutable(shim);
  makeExecutable(folder / "elsewhere" / "halvix-codex-shim");
  makeExecutable(folder / "build" / "HalvixCodexShim");
  makeExecutable(folder / "real" / "codex");
  fs::create_directories(folder / "linked");
  fs::create_symlink(shim, folder / "linked" / "codex");
  fs::create_symlink(folder / "elsewhere" / "halvix-codex-shim", folder / "linked" / "codex2");

  EXPECT_EQ(resolveWith({shim.string(), (folder / "linked" / "codex").string(), (folder / "linked" / "codex2").string(),
                         (folder / "build" / "HalvixCodexShim").string(), (folder / "real" / "codex").string()}),
            (folder / "real" / "codex").string());
  // The running shim under any name is excluded too.
  makeExecutable(folder / "renamed" / "mycodex");
  EXPECT_EQ(resolveWith({(folder / "renamed" / "mycodex").string()}, (folder / "renamed" / "mycodex").string()),
            std::nullopt);
}

// The usual case once the shim is published: the first PATH folder's codex is
// a link to the shim, the real tool comes later in PATH.
TEST_F(ResolverTest, PathWhoseCodexLinksToTheShim) {
  const fs::path shim = CodexSharedServerPaths::installedShimURL();
  makeExecutable(shim);
  makeExecutable(folder / "npm" / "bin" / "codex");
  fs::create_directories(folder / "links");
  fs::create_symlink(shim, folder / "links" / "codex");
  const CodexEnvironment environment{
      {"PATH", (folder / "links").string() + ":" + (folder / "npm" / "bin").string()}};
  // Only PATH entries can match here, unless a machine has the tool at one of
  // the fixed places.
  if (std::filesystem::exists("/usr/local/bin/codex") || std::filesystem::exists("/opt/homebrew/bin/codex")) {
    GTEST_SKIP() << "a codex is installed at a fixed place";
  }
  EXPECT_EQ(CodexRealCLIResolver::resolve(std::nullopt, environment), (folder / "npm" / "bin" / "codex").string());
  EXPECT_EQ(CodexRealCLIResolver::resolve(std::nullopt, {{"PATH", (folder / "links").string()}}), std::nullopt);
}

TEST_F(ResolverTest, ReturnsTheCandidateAsWrittenAndTriesEachFileOnce) {
  makeExecutable(folder / "real" / "codex");
  fs::create_symlink(folder / "real" / "codex", folder / "link");
  EXPECT_EQ(resolveWith({"", (folder / "link").string()}), (folder / "link").string());

  // Two names of one file: only the first is tested.
  int tests = 0;
  const auto counting = [&](const std::string&) {
    ++tests;
    return false;
  };
  EXPECT_EQ(CodexRealCLIResolver::resolve(std::nullopt, {}, std::vector<std::string>{(folder / "link").string(),
                                                                                      (folder / "real" / "codex").string()},
                                          counting),
            std::nullopt);
  EXPECT_EQ(tests, 1);
}

TEST_F(ResolverTest, NothingExecutableGivesNothing) {
  std::ofstream(folder / "plain") << "x";
  fs::create_directories(folder / "dir");
  EXPECT_EQ(resolveWith({(folder / "plain").string(), (folder / "dir").string(), (folder / "missing").string()}),
            std::nullopt);
}

TEST_F(ResolverTest, NormalizedPathWithoutTheFile) {
  EXPECT_EQ(CodexRealCLIResolver::normalizedPath("/a/./b/../c/"), "/a/c");
  makeExecutable(folder / "real" / "codex");
  fs::create_symlink(folder / "real", folder / "r");
  EXPECT_EQ(CodexRealCLIResolver::normalizedPath((folder / "r" / "codex").string()),
            fs::canonical(folder / "real" / "codex").string());
}

}  // namespace
}  // namespace hx
