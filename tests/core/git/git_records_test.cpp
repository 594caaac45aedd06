#include <gtest/gtest.h>

#include <string>

#include "core/codec/json_codec.h"
#include "core/git/git_operation_request.h"
#include "core/git/git_operation_result.h"

namespace hx {
namespace {

template <class T>
T read(std::string_view text) {
  return T::fromJson(parseJson(text));
}

template <class T>
bool reads(std::string_view text) {
  try {
    T::fromJson(parseJson(text));
    return true;
  } catch (const DecodeError&) {
    return false;
  }
}

template <class T>
T roundTrip(const T& value) {
  return T::fromJson(parseJson(dumpJson(value.toJson())));
}

GitCommitEntry sampleCommit() {
  return GitCommitEntry{
      .id = "c0ffee",
      .subject = "Merge branch 'feature'",
      .parents = {"aaa", "bbb"},
      .author = "Ada",
      .timestamp = WallTime::fromUnixSeconds(1704164645),
      .refs = {{"main", GitCommitRefBadge::Kind::headBranch},
               {"origin/main", GitCommitRefBadge::Kind::remoteBranch},
               {"v1.0", GitCommitRefBadge::Kind::tag}},
  };
}

GitRepoStatusSnapshot sampleSnapshot() {
  return GitRepoStatusSnapshot{
      .name = "project",
      .branch = "main",
      .upstream = "origin/main",
      .tracking = "+1 -2",
      .isRoot = true,
      .version = "v-17",
      .files = {{.path = "src/a.c",
                 .indexStatus = "M",
                 .worktreeStatus = " ",
                 .stagedAdditions = 3,
                 .stagedDeletions = 1}},
      .branches = {"main", "feature"},
      .commits = {sampleCommit()},
      .headOID = "c0ffee",
      .aheadCount = 1,
      .behindCount = 2,
  };
}

// A table of JSON texts and whether the record reads them.
struct ReadCase {
  std::string_view json;
  bool accepted;
};

TEST(GitRecords, RoundTripEveryRecordWithAllFieldsSet) {
  EXPECT_EQ(roundTrip(sampleSnapshot()), sampleSnapshot());
  const GitOperationRequest request{.action = GitOperationRequest::Action::createWorktree,
                                    .path = "a b.txt",
                                    .staged = true,
                                    .commitID = "c0ffee",
                                    .branch = "feature/x",
                                    .message = "Ünïcode message\nsecond line",
                                    .expectedVersion = "v-17"};
  EXPECT_EQ(roundTrip(request), request);
  const GitOperationResult result{
      .status = sampleSnapshot(),
      .diff = "diff --git a/x b/x\n",
      .filePath = "x",
      .fileContent = "",
      .worktrees = std::vector<GitWorktreeSummary>{{"/home/u/p", "main", "c0ffee", true},
                                                   {"/home/u/p-wt", std::nullopt, "bead", false}},
      .createdWorktreePath = "/home/u/p-wt",
      .error = "Couldn't push.",
  };
  EXPECT_EQ(roundTrip(result), result);
}

TEST(GitRecords, WritesRequiredFieldsAlwaysAndAbsentOptionalsNever) {
  EXPECT_EQ(
      dumpJson(GitFileStatusEntry{.path = "", .indexStatus = "?", .worktreeStatus = "?"}.toJson()),
      R"({"path":"","indexStatus":"?","worktreeStatus":"?"})");
  EXPECT_EQ(
      dumpJson(GitRepoStatusSnapshot{}.toJson()),
      R"({"name":"","branch":"","isRoot":false,"version":"","files":[],"branches":[],"commits":[]})");
  EXPECT_EQ(dumpJson(GitWorktreeSummary{.path = "/p"}.toJson()), R"({"path":"/p","isMain":false})");
  EXPECT_EQ(dumpJson(GitOperationRequest{}.toJson()), R"({"action":"status","staged":false})");
  EXPECT_EQ(dumpJson(GitOperationResult{}.toJson()), "{}");
  EXPECT_EQ(dumpJson(GitOperationResult{.error = "No repository."}.toJson()),
            R"({"error":"No repository."})");
  EXPECT_EQ(dumpJson(GitCommitEntry{.id = "c", .subject = "s"}.toJson()),
            R"({"id":"c","subject":"s","parents":[],"refs":[]})");
  EXPECT_EQ(dumpJson(sampleCommit().toJson()),
            R"({"id":"c0ffee","subject":"Merge branch 'feature'","parents":["aaa","bbb"],)"
            R"("author":"Ada","timestamp":1704164645,"refs":[{"name":"main","kind":"headBranch"},)"
            R"({"name":"origin/main","kind":"remoteBranch"},{"name":"v1.0","kind":"tag"}]})");
}

TEST(GitRecords, CommitEntryReadsMissingOrNullListsAsEmpty) {
  const auto minimal = read<GitCommitEntry>(R"({"id":"c","subject":"s"})");
  EXPECT_EQ(minimal, (GitCommitEntry{.id = "c", .subject = "s"}));
  EXPECT_EQ(read<GitCommitEntry>(R"({"id":"c","subject":"s","parents":null,"refs":null})"),
            minimal);
  EXPECT_EQ(read<GitCommitEntry>(R"({"id":"c","subject":"s","timestamp":1.7e9})").timestamp,
            WallTime::fromUnixSeconds(1.7e9));
}

TEST(GitRecords, CommitEntryAcceptsAndRefuses) {
  const ReadCase cases[] = {
      {R"({"id":"c","subject":"s","unknown":[1,2]})", true},
      {R"({"subject":"s","id":"c","author":null,"timestamp":null})", true},
      {R"({"id":"c","subject":null})", false},
      {R"({"id":"c"})", false},
      {R"({"id":7,"subject":"s"})", false},
      {R"({"id":"c","subject":"s","parents":"p"})", false},
      {R"({"id":"c","subject":"s","parents":[null]})", false},
      {R"({"id":"c","subject":"s","timestamp":"1700000000"})", false},
      {R"({"id":"c","subject":"s","timestamp":1.5})", false},
      {R"({"id":"c","subject":"s","author":false})", false},
      {R"({"id":"c","subject":"s","refs":[{"name":"HEAD","kind":"headDetached"}]})", true},
      {R"({"id":"c","subject":"s","refs":[{"name":"main","kind":"HeadBranch"}]})", false},
      {R"({"id":"c","subject":"s","refs":[{"name":"main","kind":"branch"}]})", false},
      {R"({"id":"c","subject":"s","refs":[{"name":"main"}]})", false},
      {R"({"id":"c","subject":"s","refs":[{"kind":"tag"}]})", false},
      {R"(["c","s"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<GitCommitEntry>(c.json), c.accepted) << c.json;
}

TEST(GitRecords, AFaultDeepInsideFailsEverythingAroundIt) {
  GitOperationResult result{.status = sampleSnapshot()};
  Json json = result.toJson();
  ASSERT_NO_THROW(GitOperationResult::fromJson(json));
  json["status"]["commits"][0]["refs"][1]["kind"] = "remotebranch";
  EXPECT_THROW(GitOperationResult::fromJson(json), DecodeError);
  json = result.toJson();
  json["status"]["commits"][0]["subject"] = nullptr;
  EXPECT_THROW(GitOperationResult::fromJson(json), DecodeError);
  json = result.toJson();
  json["status"]["files"][0]["stagedAdditions"] = "3";
  EXPECT_THROW(GitOperationResult::fromJson(json), DecodeError);
}

TEST(GitRecords, OtherRecordsAcceptAndRefuse) {
  const ReadCase entries[] = {
      {R"({"path":"a","indexStatus":"M","worktreeStatus":" "})", true},
      {R"({"path":"a","indexStatus":"M","worktreeStatus":" ","stagedAdditions":null})", true},
      {R"({"path":"a","indexStatus":"M"})", false},
      {R"({"path":"a","indexStatus":"M","worktreeStatus":null})", false},
      {R"({"path":"a","indexStatus":"M","worktreeStatus":" ","unstagedDeletions":2.5})", false},
  };
  for (const auto& c : entries) EXPECT_EQ(reads<GitFileStatusEntry>(c.json), c.accepted) << c.json;

  const ReadCase snapshots[] = {
      {R"({"name":"p","branch":"main","isRoot":true,"version":"1","files":[],"branches":[],"commits":[]})",
       true},
      {R"({"name":"p","branch":"main","isRoot":true,"version":"1","files":[],"branches":[]})",
       false},
      {R"({"name":"p","branch":"main","isRoot":"yes","version":"1","files":[],"branches":[],"commits":[]})",
       false},
      {R"({"name":"p","branch":"main","isRoot":true,"version":"1","files":null,"branches":[],"commits":[]})",
       false},
      {R"({"name":"p","branch":"main","isRoot":true,"version":"1","files":[],"branches":[],"commits":[],"aheadCount":"1"})",
       false},
  };
  for (const auto& c : snapshots)
    EXPECT_EQ(reads<GitRepoStatusSnapshot>(c.json), c.accepted) << c.json;

  const ReadCase worktrees[] = {
      {R"({"path":"/p","isMain":true,"branch":null})", true},
      {R"({"path":"/p"})", false},
      {R"({"path":"/p","isMain":1})", false},
  };
  for (const auto& c : worktrees)
    EXPECT_EQ(reads<GitWorktreeSummary>(c.json), c.accepted) << c.json;

  const ReadCase requests[] = {
      {R"({"action":"diff","staged":true})", true},
      {R"({"action":"listWorktrees","staged":false,"path":null,"extra":1})", true},
      {R"({"action":"diff"})", false},
      {R"({"action":"Diff","staged":true})", false},
      {R"({"action":"checkout","staged":true})", false},
      {R"({"action":null,"staged":true})", false},
      {R"({"action":"stage","staged":true,"expectedVersion":3})", false},
  };
  for (const auto& c : requests)
    EXPECT_EQ(reads<GitOperationRequest>(c.json), c.accepted) << c.json;
  EXPECT_EQ(read<GitOperationRequest>(R"({"action":"diff","staged":true})").path, std::nullopt);

  const ReadCase results[] = {
      {"{}", true},
      {R"({"diff":null,"worktrees":null,"status":null})", true},
      {R"({"worktrees":[{"path":"/p"}]})", false},
      {R"({"worktrees":{}})", false},
      {R"({"error":404})", false},
      {R"("error")", false},
  };
  for (const auto& c : results) EXPECT_EQ(reads<GitOperationResult>(c.json), c.accepted) << c.json;
}

TEST(GitRecords, EveryActionHasItsNameAsRawValueAndKnowsWhetherItChangesTheRepository) {
  using A = GitOperationRequest::Action;
  const struct {
    A action;
    std::string_view raw;
    bool mutating;
  } cases[] = {
      {A::status, "status", false},
      {A::diff, "diff", false},
      {A::fullDiff, "fullDiff", false},
      {A::readFile, "readFile", false},
      {A::stage, "stage", true},
      {A::unstage, "unstage", true},
      {A::commit, "commit", true},
      {A::switchBranch, "switchBranch", true},
      {A::createBranch, "createBranch", true},
      {A::pull, "pull", true},
      {A::push, "push", true},
      {A::listWorktrees, "listWorktrees", false},
      {A::createWorktree, "createWorktree", true},
  };
  for (const auto& c : cases) {
    const GitOperationRequest request{.action = c.action};
    EXPECT_EQ(request.toJson().at("action"), c.raw);
    EXPECT_EQ(read<GitOperationRequest>(dumpJson(request.toJson())).action, c.action);
    EXPECT_EQ(GitOperationRequest::isMutating(c.action), c.mutating) << c.raw;
  }
}

TEST(GitRecords, BadgeIdentityIsKindAndName) {
  using K = GitCommitRefBadge::Kind;
  EXPECT_EQ((GitCommitRefBadge{"main", K::localBranch}.id()), "localBranch:main");
  EXPECT_EQ((GitCommitRefBadge{"HEAD", K::headDetached}.id()), "headDetached:HEAD");
  EXPECT_EQ((GitCommitRefBadge{"origin/x", K::remoteBranch}.id()), "remoteBranch:origin/x");
  EXPECT_EQ(read<GitCommitRefBadge>(R"({"name":"HEAD","kind":"headDetached"})"),
            (GitCommitRefBadge{"HEAD", K::headDetached}));
}

TEST(GitFileStatusEntry, ListsAndLettersFollowBothStatusColumns) {
  const struct {
    std::string_view index;
    std::string_view worktree;
    bool untracked;
    bool staged;
    bool unstaged;
    std::string_view stagedLetter;
    std::string_view unstagedLetter;
  } cases[] = {
      {"?", "?", true, false, true, "?", "U"},
      {"M", " ", false, true, false, "M", "M"},
      {"A", "M", false, true, true, "A", "M"},
      {" ", " ", false, false, false, "M", "M"},
      {" ", "D", false, false, true, "M", "D"},
      {"R", " ", false, true, false, "R", "M"},
      {"U", "U", false, true, true, "U", "U"},
      {" ", "?", false, false, true, "M", "U"},
      {"\t", "\xE2\x80\x83", false, true, true, "M", "M"},  // tab and an em space trim away
      {"\n", " ", false, true, false, "\n", "M"},           // a line break is kept
  };
  for (const auto& c : cases) {
    const GitFileStatusEntry entry{.path = "f",
                                   .indexStatus = std::string(c.index),
                                   .worktreeStatus = std::string(c.worktree)};
    SCOPED_TRACE(std::string(c.index) + "|" + std::string(c.worktree));
    EXPECT_EQ(entry.isUntracked(), c.untracked);
    EXPECT_EQ(entry.hasStagedChange(), c.staged);
    EXPECT_EQ(entry.hasUnstagedChange(), c.unstaged);
    EXPECT_EQ(entry.statusLetter(true), c.stagedLetter);
    EXPECT_EQ(entry.statusLetter(false), c.unstagedLetter);
  }
}

TEST(GitFileStatusEntry, FileNameAndDirectorySplitAtTheLastSlash) {
  const struct {
    std::string_view path, fileName, directory;
  } cases[] = {
      {"a/b/c.txt", "c.txt", "a/b"},
      {"c.txt", "c.txt", ""},
      {"build/", "build/", "build"},
      {"/top", "top", ""},
      {"", "", ""},
      {"a//b", "b", "a/"},
      {"caf\xC3\xA9/na\xC3\xAFve.txt", "na\xC3\xAFve.txt", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const GitFileStatusEntry entry{.path = std::string(c.path)};
    EXPECT_EQ(entry.fileName(), c.fileName) << c.path;
    EXPECT_EQ(entry.directory(), c.directory) << c.path;
  }
}

TEST(GitFileStatusEntry, LineCountsOfOneSide) {
  const GitFileStatusEntry entry{
      .stagedDeletions = 4, .unstagedAdditions = 2, .unstagedDeletions = 7};
  EXPECT_EQ(entry.lineCounts(true), (GitLineCounts{0, 4}));
  EXPECT_EQ(entry.lineCounts(false), (GitLineCounts{2, 7}));
  EXPECT_EQ(GitFileStatusEntry{}.lineCounts(true), std::nullopt);
  EXPECT_EQ(GitFileStatusEntry{.stagedAdditions = 0}.lineCounts(true), (GitLineCounts{0, 0}));
}

TEST(GitRepoStatusSnapshot, EffectiveAheadAndBehindCounts) {
  const struct {
    std::optional<std::string> tracking;
    std::optional<std::int64_t> ahead, behind;
    std::int64_t effectiveAhead, effectiveBehind;
  } cases[] = {
      {"+3 -1", std::nullopt, std::nullopt, 3, 1},
      {"+5 -2", 0, std::nullopt, 0, 2},
      {"+5 -2", 9, 8, 9, 8},
      {"  +5    -2  ", std::nullopt, std::nullopt, 5, 2},
      {std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {std::nullopt, 4, std::nullopt, 4, 0},
      {"+5", std::nullopt, std::nullopt, 0, 0},
      {"+1 -2 -3", std::nullopt, std::nullopt, 0, 0},
      {"ahead behind", std::nullopt, std::nullopt, 0, 0},
      {"+ -", std::nullopt, std::nullopt, 0, 0},
      {"x12 y+4", std::nullopt, std::nullopt, 12, 4},  // the first character goes whatever it is
      {"++2 --3", std::nullopt, std::nullopt, 2, -3},  // then one sign is accepted
      {"+-2 -+3", std::nullopt, std::nullopt, -2, 3},
      {"+2a -3", std::nullopt, std::nullopt, 0, 3},
      {"\xE2\x88\x92"
       "7 \xE2\x88\x92"
       "8",
       std::nullopt, std::nullopt, 7, 8},  // U+2212 is one character
      {"+99999999999999999999 -1", std::nullopt, std::nullopt, 0, 1},
      {"+3\t-1", std::nullopt, std::nullopt, 0, 0},  // only spaces separate
  };
  for (const auto& c : cases) {
    GitRepoStatusSnapshot snapshot;
    snapshot.tracking = c.tracking;
    snapshot.aheadCount = c.ahead;
    snapshot.behindCount = c.behind;
    SCOPED_TRACE(c.tracking.value_or("(none)"));
    EXPECT_EQ(snapshot.effectiveAheadCount(), c.effectiveAhead);
    EXPECT_EQ(snapshot.effectiveBehindCount(), c.effectiveBehind);
  }
}

}  // namespace
}  // namespace hx
