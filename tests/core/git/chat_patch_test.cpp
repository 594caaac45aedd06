#include "core/git/chat_patch.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

using ChatPatch::previewByteLimit;
using ChatPatch::truncatedForPreview;
using ChatPatch::truncationNotice;
using ChatPatch::unifiedDiff;

constexpr std::string_view kEuro = "\xE2\x82\xAC";  // three bytes
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(ChatPatchPreview, NoticeIsALineOfItsOwnIn33Bytes) {
  EXPECT_EQ(truncationNotice.size(), 33u);
  EXPECT_EQ(truncationNotice, "\n\xE2\x80\xA6 showing the first 96 KiB \xE2\x80\xA6");
}

TEST(ChatPatchPreview, KeepsTextWithinTheLimitAndCutsOneByteMore) {
  const std::string fits(previewByteLimit, 'a');
  EXPECT_EQ(truncatedForPreview(fits), fits);
  EXPECT_EQ(truncatedForPreview(""), "");
  const std::string over = fits + "b";
  EXPECT_EQ(truncatedForPreview(over), fits + std::string(truncationNotice));
}

TEST(ChatPatchPreview, ACharacterCutAtTheLimitBecomesOneReplacementCharacter) {
  // The euro sign starts 0, 1, 2 or 3 bytes before the limit.
  const struct {
    std::size_t bytesBefore;
    std::string_view expectedTail;
  } cases[] = {
      {1, kReplacement},  // only its first byte is kept
      {2, kReplacement},  // its first two bytes are kept
      {3, kEuro},         // it ends exactly at the limit
  };
  for (const auto& c : cases) {
    const std::string prefix(previewByteLimit - c.bytesBefore, 'x');
    const std::string text = prefix + std::string(kEuro) + "tail";
    const std::string cut = truncatedForPreview(text);
    EXPECT_EQ(cut, prefix + std::string(c.expectedTail) + std::string(truncationNotice))
        << c.bytesBefore;
    EXPECT_TRUE(Unicode::isValidUtf8(cut));
    // Cutting again repairs the same character into the same U+FFFD.
    EXPECT_EQ(truncatedForPreview(cut), cut) << c.bytesBefore;
  }
}

TEST(ChatPatchPreview, ACutBetweenCodePointsOfOneCharacterKeepsTheFirst) {
  // "e" followed by a combining acute accent: the cut falls before the accent.
  const std::string prefix(previewByteLimit - 1, 'x');
  const std::string cut = truncatedForPreview(prefix + "e\xCC\x81 more");
  EXPECT_EQ(cut, prefix + "e" + std::string(truncationNotice));
}

TEST(ChatPatchPreview, FourByteCharacterCutAfterThreeBytesIsOneReplacement) {
  const std::string prefix(previewByteLimit - 3, 'x');
  EXPECT_EQ(truncatedForPreview(prefix + "\xF0\x9F\x98\x80!"),
            prefix + std::string(kReplacement) + std::string(truncationNotice));
}

TEST(ChatPatchDiff, AddedFileBecomesOneHunk) {
  EXPECT_EQ(unifiedDiff("dir/new.txt", "add", std::nullopt, "one\ntwo\n"),
            "diff --git a/dir/new.txt b/dir/new.txt\n"
            "--- /dev/null\n"
            "+++ b/dir/new.txt\n"
            "@@ -0,0 +1,2 @@\n"
            "+one\n"
            "+two");
  EXPECT_EQ(unifiedDiff("n", "add", std::nullopt, "\n"),
            "diff --git a/n b/n\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,1 @@\n+");
  EXPECT_EQ(unifiedDiff("n", "add", std::nullopt, "no newline"),
            "diff --git a/n b/n\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,1 @@\n+no newline");
  EXPECT_EQ(unifiedDiff("n", "add", std::nullopt, ""),
            "diff --git a/n b/n\n--- /dev/null\n+++ b/n\n");
  EXPECT_EQ(unifiedDiff("n", "add", std::nullopt, "a\n\n"),
            "diff --git a/n b/n\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+a\n+");
}

TEST(ChatPatchDiff, DeletedFileBecomesOneHunk) {
  EXPECT_EQ(unifiedDiff("old.txt", "delete", std::nullopt, "one\ntwo\n"),
            "diff --git a/old.txt b/old.txt\n"
            "--- a/old.txt\n"
            "+++ /dev/null\n"
            "@@ -1,2 +0,0 @@\n"
            "-one\n"
            "-two");
}

TEST(ChatPatchDiff, UpdatesKeepTheirHunks) {
  EXPECT_EQ(unifiedDiff("a.c", "update", std::nullopt, "@@ -1 +1 @@\n-x\n+y\n"),
            "diff --git a/a.c b/a.c\n--- a/a.c\n+++ b/a.c\n@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(unifiedDiff("a.c", "update", std::string("b.c"), "@@ -1 +1 @@\n-x\n+y"),
            "diff --git a/a.c b/b.c\n"
            "rename from a.c\n"
            "rename to b.c\n"
            "--- a/a.c\n"
            "+++ b/b.c\n"
            "@@ -1 +1 @@\n-x\n+y");
  // A kind other than exactly "add" or "delete" is an update: no /dev/null, no hunk.
  EXPECT_EQ(unifiedDiff("a", "Add", std::nullopt, "text\n"),
            "diff --git a/a b/a\n--- a/a\n+++ b/a\ntext\n");
  // An added file whose body already is a hunk is kept as it is.
  EXPECT_EQ(unifiedDiff("a", "add", std::nullopt, "@@ -0,0 +1 @@\n+x"),
            "diff --git a/a b/a\n--- /dev/null\n+++ b/a\n@@ -0,0 +1 @@\n+x");
}

TEST(ChatPatchDiff, BodiesThatAlreadyHaveHeadersKeepThem) {
  const std::string whole = "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n";
  EXPECT_EQ(unifiedDiff("ignored", "add", std::string("also"), whole), whole);
  EXPECT_EQ(unifiedDiff("x", "delete", std::nullopt, "--- a/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-q"),
            "diff --git a/x b/x\n--- a/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-q");
  EXPECT_EQ(unifiedDiff("x", "update", std::string("y"), "--- a/x\n+++ b/y\n"),
            "diff --git a/x b/y\nrename from x\nrename to y\n--- a/x\n+++ b/y\n");
}

TEST(ChatPatchDiff, PathsAreCopiedAsGiven) {
  EXPECT_EQ(unifiedDiff("sp ace/caf\xC3\xA9 \"q\".txt", "update", std::nullopt, "@@"),
            "diff --git a/sp ace/caf\xC3\xA9 \"q\".txt b/sp ace/caf\xC3\xA9 \"q\".txt\n"
            "--- a/sp ace/caf\xC3\xA9 \"q\".txt\n"
            "+++ b/sp ace/caf\xC3\xA9 \"q\".txt\n@@");
}

TEST(ChatPatchDiff, ACutBodyEndsWithTheNoticeAsAnAddedLine) {
  const std::string body = truncatedForPreview(std::string(previewByteLimit + 10, 'z'));
  const std::string diff = unifiedDiff("big", "add", std::nullopt, body);
  // The kept text and the notice's own line: two added lines.
  EXPECT_NE(diff.find("@@ -0,0 +1,2 @@\n+zzz"), std::string::npos);
  EXPECT_TRUE(diff.ends_with("\n+\xE2\x80\xA6 showing the first 96 KiB \xE2\x80\xA6"));
}

}  // namespace
}  // namespace hx
