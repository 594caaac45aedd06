// File previews and diffs against real repositories and real files: sizes at
// the limits, binary content, links, FIFOs and names git would quote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/git/chat_patch.h"
#include "tests/host/git/git_service_fixture.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Action = GitOperationRequest::Action;

class GitPreviewTest : public GitServiceTest {
 protected:
  GitOperationResult read(const std::string& path, const StudioGitService& git) {
    GitOperationRequest request;
    request.action = Action::readFile;
    request.path = path;
    return await(git.perform(request));
  }
  std::string readFailure(const std::string& path) {
    GitOperationRequest request;
    request.action = Action::readFile;
    request.path = path;
    return failureOf(service().perform(request));
  }
  std::string diffOf(Action action, std::optional<std::string> path, bool staged = false,
                     std::optional<std::string> commit = std::nullopt) {
    GitOperationRequest request;
    request.action = action;
    request.path = std::move(path);
    request.staged = staged;
    request.commitID = std::move(commit);
    return await(service().perform(request)).diff.value();
  }
};

TEST_F(GitPreviewTest, FilesAreShownUpToHalfAMebibyte) {
  const std::string exact(524288, 'x');
  sandbox.write("exact.txt", exact);
  sandbox.write("longer.txt", exact + "y");
  sandbox.write("late-nul.txt", exact + std::string("\0", 1));
  sandbox.write("nul.txt", std::string("text\0more", 9));
  sandbox.write("latin1.txt", "caf\xe9");

  const auto whole = read("exact.txt", service());
  EXPECT_EQ(whole.filePath, "exact.txt");
  EXPECT_EQ(whole.fileContent, exact);
  EXPECT_FALSE(whole.diff);
  EXPECT_EQ(read("longer.txt", service()).fileContent, exact + "\n\n\u2026 file truncated at 512 KiB");
  EXPECT_EQ(std::string(StudioGitService::previewTruncationNotice).size(), 31u);
  EXPECT_EQ(read("late-nul.txt", service()).fileContent, exact + std::string(StudioGitService::previewTruncationNotice));
  EXPECT_EQ(readFailure("nul.txt"), "Can't preview binary files.");
  EXPECT_EQ(read("latin1.txt", service()).fileContent, "caf\ufffd");
  // The path as asked, surrounding blanks trimmed.
  EXPECT_EQ(read("  exact.txt\n", service()).filePath, "exact.txt");
}

TEST_F(GitPreviewTest, PathsStayInsideTheRepository) {
  sandbox.write("inside.txt", "inside\n");
  sandbox.write("app/own.txt", "own\n");
  std::ofstream(sandbox.folder() / "secret.txt") << "secret\n";
  fs::create_symlink(sandbox.folder() / "secret.txt", sandbox.repo() / "out-link");
  fs::create_symlink("inside.txt", sandbox.repo() / "in-link");
  fs::create_directory(sandbox.repo() / "folder");
  ASSERT_EQ(::mkfifo((sandbox.repo() / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read("in-link", service()).fileContent, "inside\n");
  const struct {
    std::string path;
    const char* failure;
  } refused[] = {
      {"out-link", "File not found."},
      {"../secret.txt", "File not found."},
      {"app/../../secret.txt", "File not found."},
      {"missing.txt", "File not found."},
      {"fifo", "Can't preview this file."},
      {"folder", "Can't preview this file."},
      {".", "Can't preview this file."},
      {(sandbox.repo() / "inside.txt").string(), "Invalid path."},
      {std::string("inside.txt\0x", 12), "Invalid path."},
  };
  for (const auto& c : refused) EXPECT_EQ(readFailure(c.path), c.failure) << c.path;

  // A project in a subfolder reads its own paths and those from the top level.
  const auto app = serviceIn(sandbox.repo() / "app");
  EXPECT_EQ(read("own.txt", app).fileContent, "own\n");
  EXPECT_EQ(read("inside.txt", app).fileContent, "inside\n");
  EXPECT_EQ(read("../inside.txt", app).fileContent, "inside\n");
}

TEST_F(GitPreviewTest, FileDiffsMatchGitsOwn) {
  sandbox.write("a.txt", "1\n2\n3\n");
  sandbox.commitAll("first");
  sandbox.write("a.txt", "1\ntwo\n3\n");
  sandbox.git({"add", "a.txt"});
  sandbox.write("a.txt", "1\ntwo\nthree\n");
  sandbox.write("b.txt", "b\n");
  sandbox.commitAll("second");  // commits a.txt's and b.txt's changes
  sandbox.write("a.txt", "1\ntwo\n3\n");
  sandbox.git({"add", "a.txt"});
  sandbox.write("a.txt", "one\ntwo\n3\n");
  sandbox.write("new.txt", "n1\nn2\n");
  sandbox.write("b.txt", "b2\n");

  EXPECT_EQ(diffOf(Action::diff, "a.txt"), sandbox.git({"diff", "--", "a.txt"}));
  EXPECT_EQ(diffOf(Action::diff, "a.txt", true), sandbox.git({"diff", "--cached", "--", "a.txt"}));
  EXPECT_EQ(diffOf(Action::diff, "b.txt", true), "");
  EXPECT_EQ(diffOf(Action::fullDiff, "a.txt"), sandbox.git({"diff", "HEAD", "--", "a.txt"}));
  EXPECT_EQ(diffOf(Action::fullDiff, "a.txt", true), sandbox.git({"diff", "--cached", "--", "a.txt"}));
  EXPECT_EQ(diffOf(Action::fullDiff, std::nullopt), sandbox.git({"diff"}));
  EXPECT_EQ(diffOf(Action::fullDiff, std::nullopt, true), sandbox.git({"diff", "--cached"}));

  const std::string added = diffOf(Action::diff, "new.txt");
  EXPECT_NE(added.find("--- /dev/null\n+++ b/./new.txt\n@@ -0,0 +1,2 @@\n+n1\n+n2\n"), std::string::npos) << added;
  EXPECT_EQ(diffOf(Action::fullDiff, "new.txt"), added);
}

TEST_F(GitPreviewTest, CommitDiffsAreShownOnlyForListedCommitsButInFullForAny) {
  sandbox.write("a.txt", "0\n");
  const std::string oldest = sandbox.commitAll("commit 0");
  for (int i = 1; i < 30; ++i) {
    sandbox.write("a.txt", std::to_string(i) + "\n");
    sandbox.commitAll("commit " + std::to_string(i));
  }
  const std::string head = sandbox.git({"rev-parse", "HEAD"}).substr(0, 40);
  const std::string shown = sandbox.git({"show", "--format=", "--first-parent", head, "--", "."});
  EXPECT_EQ(diffOf(Action::diff, std::nullopt, false, head), shown);
  EXPECT_EQ(diffOf(Action::fullDiff, std::nullopt, false, head), shown);

  GitOperationRequest unlisted;
  unlisted.action = Action::diff;
  unlisted.commitID = oldest;
  EXPECT_EQ(failureOf(service().perform(unlisted)), "Choose a file or commit.");
  EXPECT_EQ(diffOf(Action::fullDiff, std::nullopt, false, oldest),
            sandbox.git({"show", "--format=", "--first-parent", oldest, "--", "."}));
  EXPECT_EQ(diffOf(Action::fullDiff, "a.txt", false, oldest),
            sandbox.git({"show", "--format=", "--first-parent", oldest, "--", "a.txt"}));
}

TEST_F(GitPreviewTest, LongDiffsAreCutForThePreviewOnly) {
  std::string text;
  while (text.size() < 200000) text += "line " + std::to_string(text.size()) + "\n";
  sandbox.write("long.txt", "");
  sandbox.commitAll("empty");
  sandbox.write("long.txt", text);
  const std::string git = sandbox.git({"diff", "--", "long.txt"});
  ASSERT_GT(git.size(), 200000u);
  const std::string preview = diffOf(Action::diff, "long.txt");
  EXPECT_EQ(preview, git.substr(0, 98304) + std::string(ChatPatch::truncationNotice));
  EXPECT_EQ(diffOf(Action::fullDiff, "long.txt"), git);
}

TEST_F(GitPreviewTest, AnUntrackedFolderHasNoDiff) {
  sandbox.commitAll("first");
  // A repository inside is listed as a folder.
  sandbox.write("nested/inner.txt", "x\n");
  sandbox.git({"-C", (sandbox.repo() / "nested").string(), "init", "-q"});
  const auto snapshot = this->snapshot();
  ASSERT_NE(std::find_if(snapshot.files.begin(), snapshot.files.end(),
                         [](const GitFileStatusEntry& entry) { return entry.path == "nested/"; }),
            snapshot.files.end());
  for (const char* path : {"nested/"}) {
    GitOperationRequest request;
    request.action = Action::diff;
    request.path = path;
    EXPECT_EQ(failureOf(service().perform(request)), "Can't preview this file.") << path;
    request.action = Action::fullDiff;
    EXPECT_EQ(failureOf(service().perform(request)), "Can't preview this file.") << path;
  }
}

TEST_F(GitPreviewTest, NamesGitWouldQuoteAreStagedDiffedAndPreviewed) {
  const std::vector<std::string> names{"with space.txt", "quote\"d.txt", "back\\slash.txt", "caf\xc3\xa9.txt",
                                       "-leading.txt", "*star?.txt"};
  for (const auto& name : names) sandbox.write(name, "old\n");
  sandbox.commitAll("first");
  for (const auto& name : names) sandbox.write(name, "new " + name + "\n");
  for (const auto& name : names) {
    EXPECT_EQ(read(name, service()).fileContent, "new " + name + "\n");
    const std::string diff = diffOf(Action::diff, name);
    EXPECT_NE(diff.find("+new " + name + "\n"), std::string::npos) << diff;
    GitOperationRequest stage = current(Action::stage);
    stage.path = name;
    await(service().perform(stage));
    EXPECT_EQ(sandbox.git({"diff", "--cached", "--name-only", "-z"}), name + std::string("\0", 1));
    GitOperationRequest unstage = current(Action::unstage);
    unstage.path = name;
    await(service().perform(unstage));
  }
  EXPECT_EQ(sandbox.git({"diff", "--cached", "--name-only"}), "");
}

}  // namespace
}  // namespace hx::test
