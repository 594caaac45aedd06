// The readers of git's output on bytes written here, without git: every
// record form, the malformed ones and the limits.

#include "host/git/git_output_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace hx {
namespace {

using namespace std::string_literals;
using Kind = GitCommitRefBadge::Kind;
namespace R = GitOutputReader;

std::string failureOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const StudioGitFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

TEST(GitOutputReader, NulFieldsKeepRecordSeparatorsAndDropOnlyTheLastTerminator) {
  const struct {
    std::string output;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {}},
      {"a\0"s, {"a"}},
      {"a"s, {"a"}},
      {"a\0\0b\0"s, {"a", "", "b"}},
      {"\0"s, {""}},
      {"\0\0"s, {"", ""}},
      {"caf\xc3\xa9 x\0"s, {"caf\xc3\xa9 x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(R::nulFields(c.output), c.fields) << c.output;
  EXPECT_EQ(failureOf([] { R::nulFields("ok\0bad\xff\0"s); }), "Unsupported filename.");
  EXPECT_EQ(failureOf([] { R::nulFields("\xc3"s); }), "Unsupported filename.");
}

TEST(GitOutputReader, StatusHeadersGiveBranchUpstreamAndCounts) {
  const auto reading = R::readStatus(
      "# branch.oid 1111111111111111111111111111111111111111\0# branch.head main\0"s
      "# branch.upstream origin/main\0# branch.ab +2 -1\0# stash 3\0"s,
      "");
  EXPECT_EQ(reading.headOID, "1111111111111111111111111111111111111111");
  EXPECT_TRUE(reading.hasCommits);
  EXPECT_EQ(reading.branch, "main");
  EXPECT_EQ(reading.upstream, "origin/main");
  EXPECT_EQ(reading.tracking, "+2 -1");
  EXPECT_EQ(reading.aheadCount, 2);
  EXPECT_EQ(reading.behindCount, 1);
  EXPECT_TRUE(reading.files.empty());

  const auto fresh = R::readStatus("# branch.oid (initial)\0# branch.head main\0"s, "");
  EXPECT_FALSE(fresh.headOID);
  EXPECT_FALSE(fresh.hasCommits);
  EXPECT_FALSE(fresh.upstream);
  EXPECT_FALSE(fresh.tracking);

  const struct {
    std::string ab;
    std::optional<std::int64_t> ahead, behind;
  } counts[] = {
      {"+0 -0", 0, 0},     {"+12  -3", 12, 3},  {"+x -1", std::nullopt, 1},
      {"+1", std::nullopt, std::nullopt}, {"+1 -2 -3", std::nullopt, std::nullopt}, {"+ -", std::nullopt, std::nullopt},
  };
  for (const auto& c : counts) {
    const auto r = R::readStatus("# branch.ab " + c.ab + "\0"s, "");
    EXPECT_EQ(r.tracking, c.ab);
    EXPECT_EQ(r.aheadCount, c.ahead) << c.ab;
    EXPECT_EQ(r.behindCount, c.behind) << c.ab;
  }
}

TEST(GitOutputReader, StatusEntriesKeepBlanksInPathsAndTurnDotsIntoBlanks) {
  const std::string hash(40, 'a');
  const std::string output = "1 .M N... 100644 100644 100644 " + hash + " " + hash + " src/a file.txt\0"s +
                             "1 A. N... 000000 100644 100644 " + hash + " " + hash + " new\0"s +
                             "u UU N... 100644 100644 100644 100644 " + hash + " " + hash + " " + hash +
                             " both  ways\0"s + "? -dash \"q\" \\b\0"s + "! ignored\0"s;
  const auto reading = R::readStatus(output, "");
  ASSERT_EQ(reading.files.size(), 4u);
  const struct {
    const char *path, *index, *worktree;
  } expected[] = {
      {"src/a file.txt", " ", "M"},
      {"new", "A", " "},
      {"both  ways", "U", "U"},
      {"-dash \"q\" \\b", "?", "?"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reading.files[i].path, expected[i].path);
    EXPECT_EQ(reading.files[i].indexStatus, expected[i].index);
    EXPECT_EQ(reading.files[i].worktreeStatus, expected[i].worktree);
    EXPECT_FALSE(reading.files[i].stagedAdditions);
    EXPECT_FALSE(reading.files[i].unstagedAdditions);
  }
}

TEST(GitOutputReader, StatusPathsAreMadeRelativeToTheProjectFolder) {
  const auto reading = R::readStatus("? app/ios/x\0? app/ios/sub/y\0"s, "app/ios/");
  ASSERT_EQ(reading.files.size(), 2u);
  EXPECT_EQ(reading.files[0].path, "x");
  EXPECT_EQ(reading.files[1].path, "sub/y");
  EXPECT_EQ(failureOf([] { R::readStatus("? app/other\0"s, "app/ios/"); }), "Path outside project.");
}

TEST(GitOutputReader, MalformedStatusRecordsAreRefused) {
  const std::string hash(40, 'a');
  const std::string refused[] = {
      "1 .M N... 100644\0"s,
      "1 M N... 100644 100644 100644 " + hash + " " + hash + " p\0"s,
      "u UU N... 1 2 3 4 a b c\0"s,
  };
  for (const auto& output : refused) EXPECT_EQ(failureOf([&] { R::readStatus(output, ""); }), "Invalid Git status.");
  EXPECT_EQ(failureOf([] { R::readStatus("? \xff\0"s, ""); }), "Unsupported filename.");
  // A rename's old path is part of its record, never read as one.
  const auto renamed = R::readStatus("2 R. N... 1 2 3 a b R100 new\0? old\0? real\0"s, "");
  ASSERT_EQ(renamed.files.size(), 1u);
  EXPECT_EQ(renamed.files[0].path, "real");
}

TEST(GitOutputReader, NumstatSkipsBinaryAndMalformedRecords) {
  const auto counts = R::readNumstat("3\t1\ta.txt\0-\t-\tpicture.png\0"s "2\t0\twith\ttab\0x\t1\tbad\0"s "5\t5\0"s);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("a.txt"), (GitLineCounts{3, 1}));
  EXPECT_EQ(counts.at("with\ttab"), (GitLineCounts{2, 0}));
  EXPECT_TRUE(R::readNumstat("1\t1\t\xff\0"s).empty());
}

TEST(GitOutputReader, RefsGiveBranchesAndBadgesOnTheTaggedCommit) {
  const std::string c1(40, '1'), c2(40, '2'), tagObject(40, 't');
  const std::string output = "refs/heads/feature\0"s + c2 + "\0\0\n"s +  //
                             "refs/heads/main\0"s + c1 + "\0\0\n"s +      //
                             "refs/heads/alias\0"s + c1 + "\0\0refs/heads/main\n"s +
                             "refs/remotes/origin/HEAD\0"s + c1 + "\0\0refs/remotes/origin/main\n"s +
                             "refs/remotes/origin/main\0"s + c1 + "\0\0\n"s +
                             "refs/tags/v1\0"s + tagObject + "\0"s + c2 + "\0\n"s +  //
                             "refs/tags/light\0"s + c1 + "\0\0\n"s +              //
                             "refs/notes/x\0"s + c1 + "\0\0\n"s +                 //
                             "short\0line\n\n"s;
  const auto refs = R::readRefs(output, "main", c1);
  EXPECT_EQ(refs.branches, (std::vector<std::string>{"feature", "main"}));
  EXPECT_EQ(refs.badges.at(c1), (std::vector<GitCommitRefBadge>{{"main", Kind::headBranch},
                                                                 {"origin/main", Kind::remoteBranch},
                                                                 {"light", Kind::tag}}));
  EXPECT_EQ(refs.badges.at(c2),
            (std::vector<GitCommitRefBadge>{{"feature", Kind::localBranch}, {"v1", Kind::tag}}));
  EXPECT_FALSE(refs.badges.contains(tagObject));

  const auto detached = R::readRefs(output, "(detached)", c2);
  EXPECT_EQ(detached.badges.at(c2).front(), (GitCommitRefBadge{"HEAD", Kind::headDetached}));
  EXPECT_EQ(detached.badges.at(c1).front(), (GitCommitRefBadge{"main", Kind::localBranch}));
}

TEST(GitOutputReader, LogTakesWholeGroupsAndCutsByUserPerceivedCharacters) {
  const std::string c1(40, '1'), c2(40, '2'), c3(40, '3');
  // "e" with a combining acute: two code points, one character.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "e\xcc\x81";
  const std::string output = c2 + "\0"s + c1 + " " + c3 + "\0"s + accented + "\0"s + "1700000000\0Merge\0"s +  //
                             c1 + "\0\0\0"s + "soon\0"s + accented + "\0"s +                             //
                             c3 + "\0"s + c1 + "\0"s;
  const std::map<std::string, std::vector<GitCommitRefBadge>> badges{{c1, {{"main", Kind::headBranch}}}};
  const auto commits = R::readLog(output, badges);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].id, c2);
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{c1, c3}));
  EXPECT_EQ(commits[0].author->size(), 80u * 3);
  EXPECT_EQ(commits[0].timestamp->unixSeconds(), 1700000000.0);
  EXPECT_EQ(commits[0].subject, "Merge");
  EXPECT_TRUE(commits[0].refs.empty());
  EXPECT_TRUE(commits[1].parents.empty());
  EXPECT_FALSE(commits[1].author);
  EXPECT_FALSE(commits[1].timestamp);
  EXPECT_EQ(commits[1].subject.size(), 160u * 3);
  EXPECT_EQ(commits[1].refs, badges.at(c1));
  EXPECT_EQ(failureOf([&] { R::readLog(c1 + "\0\0A\xff\0"s "1\0s\0"s, badges); }), "Unsupported filename.");
}

TEST(GitOutputReader, PushTargetNeedsARemoteBranch) {
  EXPECT_EQ(R::readPushTarget("origin\0refs/heads/main\n"s), std::pair("origin"s, "refs/heads/main"s));
  EXPECT_EQ(R::readPushTarget(".\0refs/heads/-x\n"s), std::pair("."s, "refs/heads/-x"s));
  for (const auto& output : {""s, "\n"s, "origin\0refs/tags/v1\n"s, "\0\n"s, "origin\n"s, "a\0refs/heads/b\0c\n"s}) {
    EXPECT_FALSE(R::readPushTarget(output)) << output;
  }
}

TEST(GitOutputReader, LineCountsAndTopLevel) {
  EXPECT_EQ(R::lineCount(""), 0);
  EXPECT_EQ(R::lineCount("a\nb\nc"), 3);
  EXPECT_EQ(R::lineCount("a\nb\n"), 2);
  EXPECT_EQ(R::lineCount("\n"), 1);
  EXPECT_FALSE(R::lineCount("a\0b"s));

  EXPECT_EQ(R::readTopLevel("/r/x y\n"), "/r/x y");
  EXPECT_FALSE(R::readTopLevel("/r"));
  EXPECT_FALSE(R::readTopLevel("/r\xff\n"));
}

}  // namespace
}  // namespace hx
