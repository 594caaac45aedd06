// Worktrees against real git: branch names and where new worktrees go, an
// existing branch checked out as it is, the files ".worktreeinclude" copies
// (and the links that must not take a copy out of either tree), the list.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "host/git/git_output_reader.h"
#include "tests/host/git/git_service_fixture.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Action = GitOperationRequest::Action;

class GitWorktreeTest : public GitServiceTest {
 protected:
  void SetUp() override {
    sandbox.write("tracked.txt", "committed\n");
    sandbox.commitAll("first");
  }

  StudioGitService withHome() const { return StudioGitService(sandbox.repo(), terminalHelper(), codexHome.path()); }
  fs::path create(std::optional<std::string> branch) { return await(withHome().createWorktree(std::move(branch))); }
  // The branch checked out in the worktree.
  std::string branchIn(const fs::path& worktree) {
    GitSandbox::Outcome head = sandbox.run({"-C", worktree.string(), "symbolic-ref", "--short", "HEAD"});
    return withoutFinalLineFeeds(head.out);
  }
  std::string head(const fs::path& folder, const std::string& rev = "HEAD") {
    return withoutFinalLineFeeds(sandbox.git({"-C", folder.string(), "rev-parse", rev}));
  }

  TempFolder codexHome;
};

TEST_F(GitWorktreeTest, WithoutABranchTheTokenNamesBranchAndFolder) {
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    const fs::path folder = create(given);
    const std::string token = folder.parent_path().filename().string();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{6}"))) << token;
    EXPECT_EQ(folder, codexHome.path() / "worktrees" / token / sandbox.repo().filename());
    EXPECT_EQ(branchIn(folder), "codex/wt-" + token);
    // A new branch starts at the project's HEAD.
    EXPECT_EQ(head(folder), head(sandbox.repo()));
    EXPECT_EQ(readFile(folder / "tracked.txt"), "committed\n");
  }
}

TEST_F(GitWorktreeTest, BranchNamesGetThePrefixUnlessTheyHaveAFolder) {
  const struct {
    const char* given;
    const char* branch;
  } cases[] = {
      {"fix-login", "codex/fix-login"},
      {"codex/fix-auth", "codex/fix-auth"},
      {"feature/login", "feature/login"},
      {"  fix \n", "codex/fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(branchIn(create(c.given)), c.branch) << c.given;
}

TEST_F(GitWorktreeTest, InvalidBranchNamesAreRefusedBeforeAnythingIsMade) {
  // "codex/" and 194 more bytes: 200 in all, the longest name taken.
  const std::string longest = std::string(194, 'a');
  EXPECT_EQ(branchIn(create(longest)), "codex/" + longest);
  const std::string names[] = {"-x", std::string(195, 'a'), "two..dots", "sp ace", std::string("n\0ul", 4)};
  for (const std::string& name : names) {
    EXPECT_EQ(failureOf(withHome().createWorktree(name)), "Invalid branch name.") << name;
  }
  // Only the first worktree's token folder was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(codexHome.path() / "worktrees"), fs::directory_iterator()), 1);
}

TEST_F(GitWorktreeTest, AnExistingBranchIsCheckedOutAsItIs) {
  sandbox.git({"branch", "codex/older"});
  sandbox.write("tracked.txt", "newer\n");
  sandbox.commitAll("second");
  CommandRecorder recorder;
  const fs::path folder =
      await(StudioGitService(sandbox.repo(), recorder.helper(), codexHome.path()).createWorktree("older"));
  EXPECT_EQ(recorder.lastGitArguments(),
            (std::vector<std::string>{"worktree", "add", "--", folder.string(), "codex/older"}));
  EXPECT_EQ(branchIn(folder), "codex/older");
  EXPECT_EQ(head(folder), head(sandbox.repo(), "codex/older"));
  EXPECT_EQ(readFile(folder / "tracked.txt"), "committed\n");
}

TEST_F(GitWorktreeTest, GitsOwnRefusalIsTheFailureAndTheTokenFolderStays) {
  create("feature/once");
  const std::string failure = failureOf(withHome().createWorktree("feature/once"));
  EXPECT_NE(failure.find("feature/once"), std::string::npos) << failure;
  EXPECT_EQ(std::distance(fs::directory_iterator(codexHome.path() / "worktrees"), fs::directory_iterator()), 2);

  const TempFolder plain;
  EXPECT_EQ(failureOf(StudioGitService(plain.path(), terminalHelper(), codexHome.path()).createWorktree("x")),
            "No Git repository.");
}

void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GitWorktreeTest, IncludesCopyOnlyUntrackedFilesNamedInsideBothTrees) {
  const fs::path outside = sandbox.folder() / "outside";
  const fs::path elsewhere = sandbox.folder() / "elsewhere";
  writeText(elsewhere / "secret.txt", "not the repository's\n");
  fs::create_directories(outside);
  // Committed as a link to a folder outside; the project's own checkout
  // holds a real folder in its place, the new worktree the link.
  fs::create_directory_symlink(outside, sandbox.repo() / "cfg");
  fs::create_symlink("tracked.txt", sandbox.repo() / "tracked-link");
  sandbox.commitAll("links");
  fs::remove(sandbox.repo() / "cfg");
  writeText(sandbox.repo() / "cfg" / "local.json", "{}\n");
  // Untracked in the root: a link to a folder outside, a link to a file.
  fs::create_directory_symlink(elsewhere, sandbox.repo() / "shared");
  fs::create_symlink(elsewhere / "secret.txt", sandbox.repo() / "link.env");
  writeText(sandbox.repo() / ".env", "TOKEN=1\n");
  writeText(sandbox.repo() / "config" / "local.json", "{\"local\": true}\n");
  writeText(sandbox.repo() / "keys" / "a.key", "k\n");
  writeText(sandbox.repo() / "tracked.txt", "changed in the root\n");
  writeText(sandbox.repo() / "assets" / "a.txt", "a\n");
  writeText(sandbox.repo() / "assets" / "deep" / "b.txt", "b\n");
  fs::create_symlink(elsewhere / "secret.txt", sandbox.repo() / "assets" / "inner-link");
  fs::create_directory_symlink(elsewhere, sandbox.repo() / "assets" / "inner-folder");
  writeText(sandbox.repo() / "late.txt", "late\n");
  writeText(sandbox.repo() / "run.sh", "#!/bin/sh\n");
  fs::permissions(sandbox.repo() / "run.sh", fs::perms::owner_all);

  std::string include =
      ".env\n# comment\n../outside\n/tmp/x\n*.key\nkeys/a.?ey\n  config/local.json  \r\nmissing.txt\n"
      "tracked.txt\nlink.env\nshared/secret.txt\ncfg/local.json\nassets\n./run.sh\n.\n";
  for (int line = 16; line <= 64; ++line) include += "# filler\n";
  include += "late.txt\n";
  writeText(sandbox.repo() / ".worktreeinclude", include);

  const fs::path folder = create("includes");
  EXPECT_EQ(readFile(folder / ".env"), "TOKEN=1\n");
  EXPECT_EQ(readFile(folder / "config" / "local.json"), "{\"local\": true}\n");
  EXPECT_EQ(readFile(folder / "tracked.txt"), "committed\n");
  EXPECT_EQ(readFile(folder / "assets" / "deep" / "b.txt"), "b\n");
  EXPECT_EQ(fs::status(folder / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  for (const char* absent : {"keys", "missing.txt", "link.env", "shared", "late.txt", "assets/inner-link",
                             "assets/inner-folder", "outside"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / absent))) << absent;
  }
  // The tracked link stays a link, and nothing went through it.
  EXPECT_TRUE(fs::is_symlink(folder / "cfg"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(filesBelow(elsewhere), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(filesBelow(folder / "assets"), (std::vector<std::string>{"a.txt", "deep", "deep/b.txt"}));
}

TEST_F(GitWorktreeTest, IncludesAreNotNeededForAWorktree) {
  // Missing, a folder in its place, not UTF-8: nothing copied, still made.
  const std::string_view includes[] = {"", "\xff.env\n"};
  writeText(sandbox.repo() / ".env", "x\n");
  for (const std::string_view text : includes) {
    if (!text.empty()) writeText(sandbox.repo() / ".worktreeinclude", text);
    const fs::path folder = create(std::nullopt);
    EXPECT_TRUE(fs::exists(folder / "tracked.txt"));
    EXPECT_FALSE(fs::exists(folder / ".env"));
  }
  fs::remove(sandbox.repo() / ".worktreeinclude");
  fs::create_directory(sandbox.repo() / ".worktreeinclude");
  EXPECT_FALSE(fs::exists(create(std::nullopt) / ".env"));
}

TEST_F(GitWorktreeTest, TheListStartsWithTheMainCheckout) {
  const fs::path made = create("listed");
  const fs::path detached = sandbox.folder() / "detached";
  sandbox.git({"worktree", "add", "--detach", detached.string()});
  const auto list = await(withHome().listWorktrees());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (GitWorktreeSummary{.path = fs::canonical(sandbox.repo()).string(),
                                         .branch = "main",
                                         .headOID = head(sandbox.repo()),
                                         .isMain = true}));
  // git orders the others by path.
  const auto find = [&](const fs::path& folder) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const GitWorktreeSummary& w) {
      return w.path == fs::canonical(folder).string();
    });
    return it == list.end() ? GitWorktreeSummary{} : *it;
  };
  EXPECT_EQ(find(made), (GitWorktreeSummary{.path = fs::canonical(made).string(),
                                            .branch = "codex/listed",
                                            .headOID = head(sandbox.repo()),
                                            .isMain = false}));
  EXPECT_EQ(find(detached), (GitWorktreeSummary{.path = fs::canonical(detached).string(),
                                                .branch = std::nullopt,
                                                .headOID = head(sandbox.repo()),
                                                .isMain = false}));

  // The same through a device's requests; a new worktree comes with the list.
  GitOperationRequest request;
  request.action = Action::listWorktrees;
  EXPECT_EQ(await(withHome().perform(request)).worktrees, list);
  request.action = Action::createWorktree;
  request.branch = "asked";
  const GitOperationResult result = await(withHome().perform(request));
  ASSERT_TRUE(result.createdWorktreePath && result.worktrees);
  EXPECT_EQ(result.worktrees->size(), 4u);
  const auto asked = std::find_if(result.worktrees->begin(), result.worktrees->end(), [&](const GitWorktreeSummary& w) {
    return w.path == fs::canonical(*result.createdWorktreePath).string();
  });
  ASSERT_NE(asked, result.worktrees->end());
  EXPECT_EQ(asked->branch, "codex/asked");
}

TEST(GitWorktreeReading, RecordsWithoutAPathAreLeftOut) {
  using namespace std::string_literals;
  const std::string output = "worktree /r\0HEAD 1111\0branch refs/heads/main\0\0bare\0\0"
                             "worktree /w\0HEAD 2222\0detached\0locked\0\0worktree /x\0branch other"s;
  EXPECT_EQ(GitOutputReader::readWorktrees(output),
            (std::vector<GitWorktreeSummary>{{"/r", "main", "1111", true},
                                             {"/w", std::nullopt, "2222", false},
                                             {"/x", "other", std::nullopt, false}}));
}

}  // namespace
}  // namespace hx::test
