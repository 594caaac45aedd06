#include "core/git/git_diff_document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/git/chat_patch.h"

namespace hx {
namespace {

using Kind = GitDiffDocument::LineKind;
using Line = GitDiffDocument::Line;
constexpr std::string_view kMinus = "\xE2\x88\x92";

std::string notice() { return std::string(ChatPatch::truncationNotice); }

TEST(GitDiffDocument, EmptyAndNoticeOnlyTextsHaveNoSections) {
  EXPECT_EQ(GitDiffDocument::parse(""), GitDiffDocument{});
  EXPECT_EQ(GitDiffDocument::parse(notice()), (GitDiffDocument{.isTruncated = true}));
  // The line feed before the notice goes with it.
  EXPECT_EQ(GitDiffDocument::parse("\n" + notice()), (GitDiffDocument{.isTruncated = true}));
}

TEST(GitDiffDocument, HunkLinesCarryNumbersSymbolsAndContent) {
  const auto doc = GitDiffDocument::parse(
      "diff --git a/f.c b/f.c\n"
      "index 1111111..2222222 100644\n"
      "--- a/f.c\n"
      "+++ b/f.c\n"
      "@@ -10,4 +12,4 @@ int main(void)\n"
      " same\n"
      "+added\n"
      "-removed\n"
      "\n"
      "notspace\n"
      "\\ No newline at end of file\n"
      "-gone\r\n");
  ASSERT_EQ(doc.files.size(), 1u);
  const auto& section = doc.files[0];
  EXPECT_EQ(section.path, "f.c");
  EXPECT_EQ(section.statusCode, "M");
  const std::vector<Line> expected{
      {1, Kind::hunkHeader, std::nullopt, std::nullopt, "@", "@@ -10,4 +12,4 @@ int main(void)"},
      {2, Kind::context, 10, 12, " ", "same"},
      {3, Kind::addition, std::nullopt, 13, "+", "added"},
      {4, Kind::deletion, 11, std::nullopt, std::string(kMinus), "removed"},
      {5, Kind::context, 12, 14, " ", ""},
      {6, Kind::context, 13, 15, " ", "notspace"},
      {7, Kind::meta, std::nullopt, std::nullopt, " ", "\\ No newline at end of file"},
      {8, Kind::deletion, 14, std::nullopt, std::string(kMinus), "gone\r"},
  };
  EXPECT_EQ(section.lines, expected);
  EXPECT_EQ(section.added, 1);
  EXPECT_EQ(section.removed, 2);
  EXPECT_EQ(doc.totalAdded, 1);
  EXPECT_EQ(doc.totalRemoved, 2);
}

TEST(GitDiffDocument, HeaderLinesSetStatusAndPaths) {
  const struct {
    std::string_view name;
    std::string text;
    std::string path;
    std::optional<std::string> oldPath;
    std::string_view status;
    bool binary;
    std::size_t lines;
  } cases[] = {
      {"new file",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ b/n.txt\n",
       "n.txt", std::nullopt, "A", false, 0},
      {"deleted file",
       "diff --git a/dir/d.txt b/dir/d.txt\ndeleted file mode 100644\n--- a/dir/d.txt\n+++ "
       "/dev/null\n",
       "dir/d.txt", std::nullopt, "D", false, 0},
      {"pure rename",
       "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\nrename to "
       "new.txt\n",
       "new.txt", "old.txt", "R", false, 0},
      {"rename with edit",
       "diff --git a/o b/n\nsimilarity index 80%\nrename from o\nrename to n\n--- a/o\n+++ b/n\n",
       "n", "o", "R", false, 0},
      {"mode change", "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n", "run.sh",
       std::nullopt, "M", false, 0},
      {"binary", "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n",
       "img.png", std::nullopt, "M", true, 1},
      {"binary patch",
       "diff --git a/b.bin b/b.bin\nGIT binary patch\nliteral 3\nKcmZQzWMT#Y01f~L\n", "b.bin",
       std::nullopt, "M", true, 3},
      {"copy headers are shown",
       "diff --git a/a b/c\nsimilarity index 90%\ncopy from a\ncopy to c\n", "c", std::nullopt, "M",
       false, 2},
      {"header without b/", "diff --git lonely\n", "lonely", std::nullopt, "M", false, 0},
      {"space path with git's tab", "diff --git a/x y b/x y\n--- a/x y\t\n+++ b/x y\t\n", "x y",
       std::nullopt, "M", false, 0},
      {"synthetic path with stray spaces", "diff --git a/p b/p\n+++ b/ p \n", "p", std::nullopt,
       "M", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = GitDiffDocument::parse(c.text);
    ASSERT_EQ(doc.files.size(), 1u);
    EXPECT_EQ(doc.files[0].path, c.path);
    EXPECT_EQ(doc.files[0].oldPath, c.oldPath);
    EXPECT_EQ(doc.files[0].statusCode, c.status);
    EXPECT_EQ(doc.files[0].isBinary, c.binary);
    EXPECT_EQ(doc.files[0].lines.size(), c.lines);
    for (const auto& line : doc.files[0].lines) EXPECT_EQ(line.kind, Kind::meta);
  }
}

TEST(GitDiffDocument, PathsComeOutAsTheFilesRealNames) {
  const struct {
    std::string_view name;
    std::string text;
    std::string path;
    std::optional<std::string> oldPath;
  } cases[] = {
      {"a \" b/\" inside the name", "diff --git a/x b/y.txt b/x b/y.txt\nindex 1..2 100644\n",
       "x b/y.txt", std::nullopt},
      {"a name ending in a space", "diff --git a/trail  b/trail \n", "trail ", std::nullopt},
      {"quoted non-ASCII name",
       "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n--- \"a/caf\\303\\251.txt\"\n"
       "+++ \"b/caf\\303\\251.txt\"\n",
       "caf\xC3\xA9.txt", std::nullopt},
      {"quoted quote", "diff --git \"a/qu\\\"ote\" \"b/qu\\\"ote\"\n", "qu\"ote", std::nullopt},
      {"quoted rename",
       "diff --git \"a/caf\\303\\251\" \"b/na\\303\\257ve\"\nsimilarity index 100%\n"
       "rename from \"caf\\303\\251\"\nrename to \"na\\303\\257ve\"\n",
       "na\xC3\xAFve", "caf\xC3\xA9"},
      {"rename to a quoted name from a bare one", "diff --git a/plain \"b/t\\tab\"\n", "t\tab",
       std::nullopt},
      {"rename from a quoted name to a bare one", "diff --git \"a/t\\tab\" b/plain\n", "plain",
       std::nullopt},
      {"quoted space name with git's tab", "diff --git a/d b/d\n+++ \"b/\\303\\251 x\"\t\n",
       "\xC3\xA9 x", std::nullopt},
      {"--no-index dot slash",
       "diff --git a/./sub/u.txt b/./sub/u.txt\nnew file mode 100644\n"
       "--- /dev/null\n+++ b/./sub/u.txt\n",
       "sub/u.txt", std::nullopt},
      {"--no-index quoted dot slash", "diff --git \"a/./\\303\\251.txt\" \"b/./\\303\\251.txt\"\n",
       "\xC3\xA9.txt", std::nullopt},
      {"octal bytes that are not UTF-8", "diff --git \"a/\\351t\\351\" \"b/\\351t\\351\"\n",
       "\xEF\xBF\xBDt\xEF\xBF\xBD", std::nullopt},
      {"a broken quote falls back to the last \" b/\"", "diff --git \"a/x\\q\" b/y\n", "y",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = GitDiffDocument::parse(c.text);
    ASSERT_EQ(doc.files.size(), 1u);
    EXPECT_EQ(doc.files[0].path, c.path);
    EXPECT_EQ(doc.files[0].oldPath, c.oldPath);
    EXPECT_TRUE(doc.files[0].lines.empty());
  }
}

TEST(GitDiffDocument, HunkHeaderStarts) {
  const struct {
    std::string header;
    std::int64_t oldStart, newStart;
  } cases[] = {
      {"@@ -0,0 +1,3 @@", 1, 1},
      {"@@ -7 +9 @@", 7, 9},
      {"@@   -7,2    +9,3   @@ heading -40 +50", 7, 9},
      {"@@ -x,2 +9 @@", 1, 9},
      {"@@ - + @@", 1, 1},
      {"@@ -,,5 +,3 @@", 5, 3},
      {"@@ --4 ++6 @@", 1, 6},
      {"@@ -99999999999999999999 +2 @@", 1, 2},
      {"@@ -3 -8 +2 @@", 8, 2},
      {"@@", 1, 1},
  };
  for (const auto& c : cases) {
    const auto doc = GitDiffDocument::parse(c.header + "\n x");
    ASSERT_EQ(doc.files.size(), 1u) << c.header;
    ASSERT_EQ(doc.files[0].lines.size(), 2u) << c.header;
    EXPECT_EQ(doc.files[0].lines[1].oldLineNumber, c.oldStart) << c.header;
    EXPECT_EQ(doc.files[0].lines[1].newLineNumber, c.newStart) << c.header;
  }
}

TEST(GitDiffDocument, LineNumbersStopAtTheLargestIntegerInsteadOfOverflowing) {
  const auto doc =
      GitDiffDocument::parse("@@ -9223372036854775807 +9223372036854775806 @@\n a\n b\n+c");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto& lines = doc.files.at(0).lines;
  EXPECT_EQ(lines[1].oldLineNumber, kMax);
  EXPECT_EQ(lines[1].newLineNumber, kMax - 1);
  EXPECT_EQ(lines[2].oldLineNumber, kMax);
  EXPECT_EQ(lines[2].newLineNumber, kMax);
  EXPECT_EQ(lines[3].newLineNumber, kMax);
}

TEST(GitDiffDocument, TextWithoutHeaderIsOneDiffPreviewSection) {
  const auto doc = GitDiffDocument::parse("@@ -1 +1 @@\n-a\n+b\n");
  ASSERT_EQ(doc.files.size(), 1u);
  EXPECT_EQ(doc.files[0].id, 0);
  EXPECT_EQ(doc.files[0].path, "Diff preview");
  EXPECT_EQ(doc.files[0].statusCode, "M");
  EXPECT_EQ(doc.files[0].lines.size(), 3u);

  const auto preamble = GitDiffDocument::parse("Some preamble\ndiff --git a/x b/x\n");
  ASSERT_EQ(preamble.files.size(), 2u);
  EXPECT_EQ(preamble.files[0].path, "Diff preview");
  EXPECT_EQ(preamble.files[0].lines.at(0).content, "Some preamble");
  EXPECT_EQ(preamble.files[1].id, 1);
  EXPECT_EQ(preamble.files[1].path, "x");
}

TEST(GitDiffDocument, SectionAndLineIdsRunOverTheWholeDocument) {
  const auto doc = GitDiffDocument::parse(
      "diff --git a/one b/one\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/two b/two\nnew file mode 100644\n@@ -0,0 +1,2 @@\n+c\n+d\n");
  ASSERT_EQ(doc.files.size(), 2u);
  EXPECT_EQ(doc.files[0].id, 0);
  EXPECT_EQ(doc.files[1].id, 1);
  EXPECT_EQ(doc.files[1].lines.front().id, 4);
  EXPECT_EQ(doc.files[1].lines.back().id, 6);
  EXPECT_EQ(doc.totalAdded, 3);
  EXPECT_EQ(doc.totalRemoved, 1);
  // A new header ends the hunk: what follows is read as header lines again.
  EXPECT_EQ(doc.files[0].statusCode, "M");
  EXPECT_EQ(doc.files[1].statusCode, "A");
}

TEST(GitDiffDocument, TruncatedPreviewDropsTheNoticeAndOneLineFeed) {
  const auto cut = GitDiffDocument::parse("@@ -1 +1 @@\n+kept\n" + notice());
  EXPECT_TRUE(cut.isTruncated);
  ASSERT_EQ(cut.files.size(), 1u);
  EXPECT_EQ(cut.files[0].lines.back().content, "kept");
  // Only one final line feed goes: a second one is an empty context line.
  const auto twoFeeds = GitDiffDocument::parse("@@ -1 +1 @@\n+kept\n\n");
  EXPECT_FALSE(twoFeeds.isTruncated);
  EXPECT_EQ(twoFeeds.files[0].lines.back().kind, Kind::context);
  EXPECT_EQ(twoFeeds.files[0].lines.back().content, "");
}

TEST(GitDiffDocument, ParsesWhatChatPatchMakes) {
  const std::string patch =
      ChatPatch::unifiedDiff("src/new file.txt", "add", std::nullopt, "a\nb\n") + "\n" +
      ChatPatch::unifiedDiff("gone.txt", "delete", std::nullopt, "z\n") + "\n" +
      ChatPatch::unifiedDiff("o.txt", "update", std::string("n.txt"), "@@ -2 +2 @@\n-x\n+y");
  const auto doc = GitDiffDocument::parse(patch);
  ASSERT_EQ(doc.files.size(), 3u);
  EXPECT_EQ(doc.files[0].path, "src/new file.txt");
  EXPECT_EQ(doc.files[0].fileName(), "new file.txt");
  EXPECT_EQ(doc.files[0].statusCode, "A");
  EXPECT_EQ(doc.files[0].added, 2);
  EXPECT_EQ(doc.files[1].path, "gone.txt");
  EXPECT_EQ(doc.files[1].statusCode, "D");
  EXPECT_EQ(doc.files[1].removed, 1);
  EXPECT_EQ(doc.files[2].path, "n.txt");
  EXPECT_EQ(doc.files[2].oldPath, "o.txt");
  EXPECT_EQ(doc.files[2].statusCode, "R");
  EXPECT_EQ(doc.files[2].lines.at(1).oldLineNumber, 2);
}

TEST(GitDiffDocument, FileNameOfASection) {
  const struct {
    std::string path, fileName;
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"dir/", "dir/"}};
  for (const auto& c : cases) {
    EXPECT_EQ((GitDiffDocument::FileSection{.path = c.path}.fileName()), c.fileName);
  }
}

}  // namespace
}  // namespace hx
