// Status snapshots of real repositories, checked against what git itself
// says of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/host/git/git_service_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Kind = GitCommitRefBadge::Kind;

std::vector<std::string> paths(const GitRepoStatusSnapshot& snapshot) {
  std::vector<std::string> result;
  for (const auto& file : snapshot.files) result.push_back(file.path);
  return result;
}

std::vector<std::string> ids(const GitRepoStatusSnapshot& snapshot) {
  std::vector<std::string> result;
  for (const auto& commit : snapshot.commits) result.push_back(commit.id);
  return result;
}

const GitFileStatusEntry& entryFor(const GitRepoStatusSnapshot& snapshot, const std::string& path) {
  const auto found = std::find_if(snapshot.files.begin(), snapshot.files.end(),
                                  [&](const GitFileStatusEntry& entry) { return entry.path == path; });
  if (found == snapshot.files.end()) throw std::runtime_error("no entry " + path);
  return *found;
}

const GitCommitEntry& commitFor(const GitRepoStatusSnapshot& snapshot, const std::string& id) {
  const auto found = std::find_if(snapshot.commits.begin(), snapshot.commits.end(),
                                  [&](const GitCommitEntry& commit) { return commit.id == id; });
  if (found == snapshot.commits.end()) throw std::runtime_error("no commit " + id);
  return *found;
}

using GitStatusTest = GitServiceTest;

TEST_F(GitStatusTest, FreshRepositoryHasItsUnbornBranchAndNoHistory) {
  sandbox.write("notes.txt", "one\ntwo\nthree");
  const auto snapshot = this->snapshot();
  EXPECT_EQ(snapshot.name, "repo");
  EXPECT_EQ(snapshot.branch, "main");
  EXPECT_TRUE(snapshot.isRoot);
  EXPECT_FALSE(snapshot.headOID);
  EXPECT_TRUE(snapshot.commits.empty());
  EXPECT_TRUE(snapshot.branches.empty());
  EXPECT_FALSE(snapshot.upstream);
  EXPECT_FALSE(snapshot.tracking);
  EXPECT_FALSE(snapshot.aheadCount);
  ASSERT_EQ(paths(snapshot), std::vector<std::string>{"notes.txt"});
  const auto& notes = snapshot.files[0];
  EXPECT_TRUE(notes.isUntracked());
  EXPECT_EQ(notes.unstagedAdditions, 3);
  EXPECT_EQ(notes.unstagedDeletions, 0);
  EXPECT_FALSE(notes.stagedAdditions);
  EXPECT_EQ(snapshot.version.size(), 44u);
}

TEST_F(GitStatusTest, ChangesCarryGitsOwnLineCounts) {
  sandbox.write("both.txt", "1\n2\n3\n");
  sandbox.write("worktree.txt", "a\nb\n");
  sandbox.write("picture.bin", std::string("\0\1\2", 3));
  const std::string first = sandbox.commitAll("first");
  sandbox.write("both.txt", "1\nchanged\n3\nadded\n");
  sandbox.git({"add", "both.txt"});
  sandbox.write("both.txt", "1\nchanged\n3\nadded\nagain\n");
  sandbox.write("worktree.txt", "a\n");
  sandbox.write("picture.bin", std::string("\0\1\3", 3));
  sandbox.write("big.txt", std::string(70000, 'x'));
  sandbox.write("binary.dat", std::string("a\0b", 3));
  sandbox.write("empty.txt", "");
  fs::create_symlink("both.txt", sandbox.repo() / "link");
  const auto snapshot = this->snapshot();

  // git's order and git's letters.
  std::vector<std::string> listed;
  for (const auto& line : gitRecords(sandbox.git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}), '\0')) {
    listed.push_back(line.substr(3));
  }
  std::vector<std::string> ours = paths(snapshot);
  std::sort(listed.begin(), listed.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, listed);

  const auto& both = entryFor(snapshot, "both.txt");
  EXPECT_EQ(both.indexStatus, "M");
  EXPECT_EQ(both.worktreeStatus, "M");
  EXPECT_EQ(sandbox.git({"diff", "--cached", "--numstat", "--", "both.txt"}),
            std::to_string(*both.stagedAdditions) + "\t" + std::to_string(*both.stagedDeletions) + "\tboth.txt\n");
  EXPECT_EQ(sandbox.git({"diff", "--numstat", "--", "both.txt"}),
            std::to_string(*both.unstagedAdditions) + "\t" + std::to_string(*both.unstagedDeletions) + "\tboth.txt\n");

  const auto& worktree = entryFor(snapshot, "worktree.txt");
  EXPECT_EQ(worktree.indexStatus, " ");
  EXPECT_EQ(worktree.unstagedAdditions, 0);
  EXPECT_EQ(worktree.unstagedDeletions, 1);
  EXPECT_FALSE(worktree.stagedAdditions);

  for (const char* uncounted : {"picture.bin", "big.txt", "binary.dat", "link"}) {
    EXPECT_FALSE(entryFor(snapshot, uncounted).unstagedAdditions) << uncounted;
    EXPECT_FALSE(entryFor(snapshot, uncounted).unstagedDeletions) << uncounted;
  }
  EXPECT_EQ(entryFor(snapshot, "empty.txt").unstagedAdditions, 0);
  EXPECT_EQ(snapshot.headOID, first);
  EXPECT_EQ(ids(snapshot), std::vector<std::string>{first});
}

TEST_F(GitStatusTest, HistoryAndBadgesMatchGitsLog) {
  const std::string c1 = sandbox.commitAll("first");
  sandbox.git({"tag", "-a", "v1", "-m", "release"});
  sandbox.git({"tag", "light"});
  sandbox.git({"switch", "-q", "-c", "feature"});
  sandbox.write("f.txt", "f\n");
  const std::string c2 = sandbox.commitAll("feature work");
  sandbox.git({"switch", "-q", "main"});
  sandbox.write("m.txt", "m\n");
  const std::string c3 = sandbox.commitAll(std::string(200, 's'));
  sandbox.git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  const std::string merge = withoutFinalLineFeeds(sandbox.git({"rev-parse", "HEAD"}));
  sandbox.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});

  const auto snapshot = this->snapshot();
  EXPECT_EQ(snapshot.branches, (std::vector<std::string>{"feature", "main"}));
  EXPECT_EQ(ids(snapshot), gitRecords(sandbox.git({"log", "--topo-order", "--format=%H", "--branches", "--tags",
                                                   "HEAD"}),
                                      '\n'));
  const auto& top = commitFor(snapshot, merge);
  EXPECT_EQ(top.parents, (std::vector<std::string>{c3, c2}));
  EXPECT_EQ(top.subject, "merge feature");
  EXPECT_EQ(top.author, "Halvix Test");
  EXPECT_EQ(top.timestamp->unixSeconds(), std::stod(sandbox.git({"log", "-1", "--format=%ct", merge})));
  EXPECT_EQ(top.refs, (std::vector<GitCommitRefBadge>{{"main", Kind::headBranch}}));
  EXPECT_EQ(commitFor(snapshot, c2).refs, (std::vector<GitCommitRefBadge>{{"feature", Kind::localBranch}}));
  // The annotated tag's badge sits on its commit, beside the light one.
  EXPECT_EQ(commitFor(snapshot, c1).refs,
            (std::vector<GitCommitRefBadge>{{"light", Kind::tag}, {"v1", Kind::tag}}));
  EXPECT_EQ(commitFor(snapshot, c3).subject, std::string(160, 's'));

  sandbox.git({"checkout", "-q", "--detach", c2});
  const auto detached = this->snapshot();
  EXPECT_EQ(detached.branch, "(detached)");
  EXPECT_EQ(detached.headOID, c2);
  EXPECT_EQ(commitFor(detached, c2).refs,
            (std::vector<GitCommitRefBadge>{{"HEAD", Kind::headDetached}, {"feature", Kind::localBranch}}));
  EXPECT_EQ(commitFor(detached, merge).refs, (std::vector<GitCommitRefBadge>{{"main", Kind::localBranch}}));
}

TEST_F(GitStatusTest, AProjectInASubfolderSeesItsOwnFilesAndHistory) {
  sandbox.write("app/ios/a.txt", "a\n");
  sandbox.write("top.txt", "t\n");
  const std::string inside = sandbox.commitAll("inside");
  sandbox.write("top.txt", "t2\n");
  const std::string outside = sandbox.commitAll("outside only");
  sandbox.write("app/ios/a.txt", "a2\n");
  sandbox.write("app/ios/new/b.txt", "b\n");
  sandbox.write("top.txt", "t3\n");

  const auto subfolder = sandbox.repo() / "app" / "ios";
  const auto linked = sandbox.folder() / "linked";
  fs::create_symlink(subfolder, linked);
  const auto linkInside = sandbox.repo() / "ios-link";
  fs::create_symlink("app/ios", linkInside);
  for (const auto& folder : {subfolder, linked, linkInside}) {
    const auto snapshot = await(serviceIn(folder).status());
    EXPECT_FALSE(snapshot.isRoot) << folder;
    EXPECT_EQ(snapshot.name, "repo");
    EXPECT_EQ(paths(snapshot), (std::vector<std::string>{"a.txt", "new/b.txt"})) << folder;
    EXPECT_EQ(entryFor(snapshot, "a.txt").unstagedAdditions, 1);
    EXPECT_EQ(ids(snapshot), std::vector<std::string>{inside});
  }
  EXPECT_NE(std::find(ids(snapshot()).begin(), ids(snapshot()).end(), outside), ids(snapshot()).end());
}

TEST_F(GitStatusTest, AheadAndBehindComeFromTheUpstream) {
  sandbox.commitAll("first");
  const auto remote = sandbox.folder() / "remote.git";
  sandbox.git({"init", "-q", "--bare", "--initial-branch=main", remote.string()});
  sandbox.git({"remote", "add", "origin", remote.string()});
  sandbox.git({"push", "-q", "-u", "origin", "main"});
  auto snapshot = this->snapshot();
  EXPECT_EQ(snapshot.upstream, "origin/main");
  EXPECT_EQ(snapshot.tracking, "+0 -0");
  EXPECT_EQ(snapshot.aheadCount, 0);
  EXPECT_EQ(snapshot.behindCount, 0);
  EXPECT_EQ(commitFor(snapshot, *snapshot.headOID).refs,
            (std::vector<GitCommitRefBadge>{{"main", Kind::headBranch}, {"origin/main", Kind::remoteBranch}}));

  // Another clone pushes one commit, this one makes two.
  const auto other = sandbox.folder() / "other";
  sandbox.git({"clone", "-q", remote.string(), other.string()});
  std::ofstream(other / "theirs.txt") << "theirs\n";
  sandbox.git({"-C", other.string(), "add", "theirs.txt"});
  sandbox.git({"-C", other.string(), "commit", "-q", "-m", "theirs"});
  sandbox.git({"-C", other.string(), "push", "-q"});
  sandbox.git({"remote", "set-head", "origin", "main"});
  sandbox.commitAll("mine 1");
  sandbox.commitAll("mine 2");
  sandbox.git({"fetch", "-q"});
  snapshot = this->snapshot();
  EXPECT_EQ(snapshot.tracking, "+2 -1");
  EXPECT_EQ(withoutFinalLineFeeds(sandbox.git({"rev-list", "--left-right", "--count", "HEAD...@{u}"})),
            std::to_string(*snapshot.aheadCount) + "\t" + std::to_string(*snapshot.behindCount));
  // origin/HEAD is symbolic and gives no badge.
  for (const auto& commit : snapshot.commits) {
    for (const auto& badge : commit.refs) EXPECT_NE(badge.name, "origin/HEAD");
  }
}

TEST_F(GitStatusTest, VersionStaysUntilGitsStatusChanges) {
  sandbox.write("a.txt", "a\n");
  sandbox.commitAll("first");
  const auto before = snapshot().version;
  EXPECT_EQ(snapshot().version, before);
  sandbox.write("a.txt", "b\n");
  const auto edited = snapshot().version;
  EXPECT_NE(edited, before);
  EXPECT_EQ(snapshot().version, edited);
  sandbox.git({"switch", "-q", "-c", "other"});
  EXPECT_NE(snapshot().version, edited);
}

TEST_F(GitStatusTest, OddNamesAreListedAsTheyAreAndInvalidOnesRefused) {
  const std::vector<std::string> names{"with space.txt", "quote\"d.txt", "back\\slash.txt", "caf\xc3\xa9.txt",
                                       "-leading.txt"};
  for (const auto& name : names) sandbox.write(name, "x\n");
  auto listed = paths(snapshot());
  std::sort(listed.begin(), listed.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  sandbox.write("bad\xff.txt", "x\n");
  EXPECT_EQ(failureOf(service().status()), "Unsupported filename.");
}

TEST_F(GitStatusTest, FoldersOutsideARepositoryHaveNone) {
  TempFolder plain;
  for (const auto& folder : {plain.path(), plain.path() / "missing"}) {
    const auto outside = serviceIn(folder);
    EXPECT_EQ(failureOf(outside.status()), "No Git repository.");
    for (const auto action : {GitOperationRequest::Action::readFile, GitOperationRequest::Action::listWorktrees}) {
      GitOperationRequest request;
      request.action = action;
      request.path = "a.txt";
      EXPECT_EQ(failureOf(outside.perform(request)), "No Git repository.");
    }
  }
}

}  // namespace
}  // namespace hx::test
