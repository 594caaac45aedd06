// Diffs that real git prints for small repositories, parsed and checked
// against what the repository holds: the files' lines at the numbers the
// document gives, and git's own name-status and numstat listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/git/chat_patch.h"
#include "core/git/git_diff_document.h"
#include "tests/support/git_sandbox.h"

namespace hx {
namespace {

using Kind = GitDiffDocument::LineKind;
using test::GitSandbox;

std::vector<std::string> lines(std::string_view text) { return test::gitRecords(text, '\n'); }

std::vector<std::string> nulSeparated(std::string_view text) {
  return test::gitRecords(text, '\0');
}

// What git says about one changed file, from its NUL-separated listings.
struct Change {
  char status = 'M';
  std::string oldPath;
  std::int64_t added = 0;
  std::int64_t removed = 0;
  bool binary = false;
};

std::map<std::string, Change> changesBetween(GitSandbox& repo, const std::string& from,
                                             const std::string& to) {
  std::map<std::string, Change> changes;
  const auto status = nulSeparated(repo.git({"diff", "-M", "--name-status", "-z", from, to}));
  for (std::size_t i = 0; i < status.size();) {
    Change change{.status = status[i][0]};
    if (change.status == 'R' || change.status == 'C') {
      change.oldPath = status[i + 1];
      changes[status[i + 2]] = change;
      i += 3;
    } else {
      change.oldPath = status[i + 1];
      changes[status[i + 1]] = change;
      i += 2;
    }
  }
  const auto numstat = nulSeparated(repo.git({"diff", "-M", "--numstat", "-z", from, to}));
  for (std::size_t i = 0; i < numstat.size();) {
    const auto counts = numstat[i];
    const auto tab1 = counts.find('\t');
    const auto tab2 = counts.find('\t', tab1 + 1);
    std::string path = counts.substr(tab2 + 1);
    i += 1;
    if (path.empty()) {  // a rename: old and new path follow
      path = numstat[i + 1];
      i += 2;
    }
    Change& change = changes.at(path);
    change.binary = counts.starts_with("-\t-");
    if (!change.binary) {
      change.added = std::stoll(counts.substr(0, tab1));
      change.removed = std::stoll(counts.substr(tab1 + 1, tab2 - tab1 - 1));
    }
  }
  return changes;
}

// Every numbered line of the section is the line of that number in the old or
// new file; `lastMayBeCut` allows the final line of a cut preview to be a prefix.
void expectLinesMatchFiles(const GitDiffDocument::FileSection& section,
                           const std::vector<std::string>& oldLines,
                           const std::vector<std::string>& newLines, bool lastMayBeCut = false) {
  SCOPED_TRACE(section.path);
  for (std::size_t i = 0; i < section.lines.size(); ++i) {
    const auto& line = section.lines[i];
    const bool last = i + 1 == section.lines.size();
    const auto check = [&](std::optional<std::int64_t> number,
                           const std::vector<std::string>& file) {
      ASSERT_TRUE(number.has_value()) << line.content;
      ASSERT_GE(*number, 1);
      ASSERT_LE(static_cast<std::size_t>(*number), file.size()) << line.content;
      const std::string& expected = file[static_cast<std::size_t>(*number) - 1];
      if (lastMayBeCut && last) {
        // The cut may fall inside a character, which then ends as U+FFFD.
        std::string_view kept = line.content;
        if (kept.ends_with("\xEF\xBF\xBD")) kept.remove_suffix(3);
        EXPECT_TRUE(expected.starts_with(kept)) << line.content;
      } else {
        EXPECT_EQ(line.content, expected) << "line " << *number;
      }
    };
    switch (line.kind) {
      case Kind::deletion:
        check(line.oldLineNumber, oldLines);
        EXPECT_FALSE(line.newLineNumber);
        break;
      case Kind::addition:
        check(line.newLineNumber, newLines);
        EXPECT_FALSE(line.oldLineNumber);
        break;
      case Kind::context:
        check(line.oldLineNumber, oldLines);
        check(line.newLineNumber, newLines);
        break;
      case Kind::hunkHeader:
      case Kind::meta:
        EXPECT_FALSE(line.oldLineNumber || line.newLineNumber);
        break;
    }
  }
}

std::string numbered(int count, std::string_view word) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::string(word) + " " + std::to_string(i) + "\n";
  return text;
}

class GitDiffGolden : public ::testing::Test {
 protected:
  GitSandbox repo;
};

TEST_F(GitDiffGolden, CommitDiffMatchesTheRepository) {
  const std::string binaryOld("\x89PNG\0\0\x01\x02", 8);
  const std::string binaryNew("\x89PNG\0\0\x03\x04\x05", 9);
  repo.write("modify.txt", numbered(30, "line"));
  repo.write("delete me.txt", "one\ntwo\nthree\n");
  repo.write("rename-src.txt", numbered(20, "moved"));
  repo.write("pure-rename.txt", numbered(5, "same"));
  repo.write("noeol.txt", "a\nb");
  repo.write("run.sh", "echo hi\n");
  repo.write("image.bin", binaryOld);
  // Binary changes, mode changes and deletions have no "+++ b/" line: only
  // the "diff --git" line names them.
  repo.write("x b/image.bin", binaryOld);
  repo.write(
      "ex\xC3\xA9"
      "c.sh",
      "echo hi\n");
  repo.write("caf\xC3\xA9/supprim\xC3\xA9.txt", "bye\n");
  repo.write("sp ace/file name.txt", "old\n");
  repo.write("caf\xC3\xA9/na\xC3\xAFve.txt", "old\n");
  repo.write("x b/y.txt", "old\n");
  repo.write("qu\"ote.txt", "old\n");
  repo.write("trail ", "old\n");
  const std::string base = repo.commitAll("base");

  std::string modified = numbered(30, "line");
  modified.replace(modified.find("line 3\n"), 7, "line three\nline 3.5\n");
  modified.replace(modified.find("line 25\n"), 8, "");
  repo.write("modify.txt", modified);
  std::filesystem::remove(repo.repo() / "delete me.txt");
  std::filesystem::remove(repo.repo() / "rename-src.txt");
  std::string moved = numbered(20, "moved");
  moved += "one more\n";
  repo.write("renamed/dest.txt", moved);
  std::filesystem::rename(repo.repo() / "pure-rename.txt", repo.repo() / "pure-renamed.txt");
  repo.write("noeol.txt", "a\nc");
  std::filesystem::permissions(repo.repo() / "run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  repo.write("image.bin", binaryNew);
  repo.write("x b/image.bin", binaryNew);
  std::filesystem::permissions(repo.repo() /
                                   "ex\xC3\xA9"
                                   "c.sh",
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::remove(repo.repo() / "caf\xC3\xA9/supprim\xC3\xA9.txt");
  repo.write("sp ace/file name.txt", "new\n");
  repo.write("caf\xC3\xA9/na\xC3\xAFve.txt", "new\n");
  repo.write("x b/y.txt", "new\n");
  repo.write("qu\"ote.txt", "new\n");
  repo.write("trail ", "new\n");
  repo.write("added.txt", "fresh\nlines\n");
  const std::string head = repo.commitAll("changes");

  const auto doc = GitDiffDocument::parse(repo.git({"diff", "-M", "--no-color", base, head}));
  const auto changes = changesBetween(repo, base, head);
  ASSERT_EQ(doc.files.size(), changes.size());

  std::int64_t added = 0;
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < doc.files.size(); ++i) {
    const auto& section = doc.files[i];
    SCOPED_TRACE(section.path);
    EXPECT_EQ(section.id, static_cast<std::int64_t>(i));
    ASSERT_TRUE(changes.contains(section.path));
    const Change& change = changes.at(section.path);
    EXPECT_EQ(section.statusCode, std::string(1, change.status));
    EXPECT_EQ(section.oldPath, change.status == 'R' ? std::optional(change.oldPath) : std::nullopt);
    EXPECT_EQ(section.isBinary, change.binary);
    EXPECT_EQ(section.added, change.added);
    EXPECT_EQ(section.removed, change.removed);
    added += change.added;
    removed += change.removed;
    if (change.binary) continue;
    const std::vector<std::string> oldLines =
        change.status == 'A' ? std::vector<std::string>{}
                             : lines(repo.git({"show", base + ":" + change.oldPath}));
    const std::vector<std::string> newLines =
        change.status == 'D' ? std::vector<std::string>{}
                             : lines(repo.git({"show", head + ":" + section.path}));
    expectLinesMatchFiles(section, oldLines, newLines);
  }
  EXPECT_EQ(doc.totalAdded, added);
  EXPECT_EQ(doc.totalRemoved, removed);
  EXPECT_FALSE(doc.isTruncated);

  // The sections that show nothing but their header: a mode change and a pure rename.
  const auto sectionAt = [&](std::string_view path) {
    for (const auto& section : doc.files) {
      if (section.path == path) return section;
    }
    ADD_FAILURE() << "no section " << path;
    return GitDiffDocument::FileSection{};
  };
  EXPECT_TRUE(sectionAt("run.sh").lines.empty());
  EXPECT_TRUE(sectionAt("ex\xC3\xA9"
                        "c.sh")
                  .lines.empty());
  EXPECT_TRUE(sectionAt("pure-renamed.txt").lines.empty());
  // Both sides lack a final newline: git marks each, and the marks are not lines.
  std::int64_t marks = 0;
  for (const auto& line : sectionAt("noeol.txt").lines)
    marks += line.content == "\\ No newline at end of file";
  EXPECT_EQ(marks, 2);
}

TEST_F(GitDiffGolden, UntrackedFilesThroughNoIndex) {
  repo.commitAll("empty");
  const std::vector<std::string> names{"untracked/new file.txt", "untracked/\xC3\xA9t\xC3\xA9.txt",
                                       "plain.txt"};
  const std::string content = "first\n\nthird line\nno newline";
  for (const auto& name : names) {
    repo.write(name, content);
    const auto outcome =
        repo.run({"diff", "--no-color", "--no-index", "--", "/dev/null", "./" + name});
    ASSERT_EQ(outcome.status, 1) << outcome.err;  // 1: the two differ
    const auto doc = GitDiffDocument::parse(outcome.out);
    ASSERT_EQ(doc.files.size(), 1u);
    const auto& section = doc.files[0];
    EXPECT_EQ(section.path, name);
    EXPECT_EQ(section.statusCode, "A");
    EXPECT_EQ(section.added, 4);
    EXPECT_EQ(section.removed, 0);
    expectLinesMatchFiles(section, {}, lines(content));
  }
}

TEST_F(GitDiffGolden, WorktreeDiffOfQuotedNamesAgainstTheIndex) {
  const std::vector<std::string> names{"d\xC3\xA9j\xC3\xA0 vu/\xE6\x97\xA5\xE6\x9C\xAC.md",
                                       "tab\there.txt", "back\\slash.txt"};
  for (const auto& name : names) repo.write(name, numbered(12, "row"));
  repo.commitAll("base");
  std::string changed = numbered(12, "row");
  changed.replace(changed.find("row 6\n"), 6, "row six\n");
  for (const auto& name : names) repo.write(name, changed);

  const auto doc = GitDiffDocument::parse(repo.git({"diff", "--no-color"}));
  ASSERT_EQ(doc.files.size(), names.size());
  for (const auto& section : doc.files) {
    EXPECT_NE(std::find(names.begin(), names.end(), section.path), names.end()) << section.path;
    EXPECT_EQ(section.added, 1);
    EXPECT_EQ(section.removed, 1);
    expectLinesMatchFiles(section, lines(numbered(12, "row")), lines(changed));
  }
}

TEST_F(GitDiffGolden, CutPreviewOfALargeDiffStillMatches) {
  repo.commitAll("empty");
  std::string big;
  for (int i = 0; i < 6000; ++i) big += "r\xC3\xA9sum\xC3\xA9 line " + std::to_string(i) + "\n";
  repo.write("big.txt", big);
  repo.git({"add", "big.txt"});
  const std::string full = repo.git({"diff", "--cached", "--no-color"});
  ASSERT_GT(full.size(), ChatPatch::previewByteLimit);

  const auto doc = GitDiffDocument::parse(ChatPatch::truncatedForPreview(full));
  EXPECT_TRUE(doc.isTruncated);
  ASSERT_EQ(doc.files.size(), 1u);
  EXPECT_EQ(doc.files[0].path, "big.txt");
  EXPECT_EQ(doc.files[0].statusCode, "A");
  EXPECT_LT(doc.files[0].added, 6000);
  EXPECT_GT(doc.files[0].added, 4000);
  expectLinesMatchFiles(doc.files[0], {}, lines(big), /*lastMayBeCut=*/true);
}

}  // namespace
}  // namespace hx
