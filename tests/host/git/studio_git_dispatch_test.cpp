// Device requests against real repositories: each refusal, the exact command
// line of each change, and pull and push through a bare remote.

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/json_codec.h"
#include "tests/host/git/git_service_fixture.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Action = GitOperationRequest::Action;

class GitDispatchTest : public GitServiceTest {
 protected:
  StudioGitService recorded() const { return StudioGitService(sandbox.repo(), recorder.helper()); }
  // Performs through the recording helper and gives git's arguments of the
  // last command.
  std::vector<std::string> argumentsOf(GitOperationRequest request) {
    await(recorded().perform(std::move(request)));
    return recorder.lastGitArguments();
  }
  std::string staged() { return sandbox.git({"diff", "--cached", "--name-only"}); }

  CommandRecorder recorder;
};

TEST_F(GitDispatchTest, RefusalsComeBeforeAnyChange) {
  sandbox.write("a.txt", "a\n");
  sandbox.commitAll("first");
  sandbox.write("a.txt", "changed\n");
  const auto version = snapshot().version;
  const auto request = [&](Action action, std::optional<std::string> path = std::nullopt) {
    GitOperationRequest r;
    r.action = action;
    r.path = std::move(path);
    r.expectedVersion = version;
    return r;
  };
  auto stale = request(Action::stage);
  stale.expectedVersion = "old";
  auto unversioned = request(Action::stage);
  unversioned.expectedVersion.reset();
  auto blankMessage = request(Action::commit);
  blankMessage.message = " \n\t ";
  auto nothingStaged = request(Action::commit);
  nothingStaged.message = "m";
  auto remoteOnly = request(Action::switchBranch);
  remoteOnly.branch = "elsewhere";

  const struct {
    GitOperationRequest request;
    const char* failure;
  } cases[] = {
      {request(Action::readFile), "Choose a file."},
      {request(Action::readFile, " \n"), "Choose a file."},
      {request(Action::diff, "gone.txt"), "File changed. Refresh."},
      {request(Action::stage, "gone.txt"), "File changed. Refresh."},
      {request(Action::commit, ""), "File changed. Refresh."},
      {request(Action::diff), "Choose a file or commit."},
      {stale, "Repository changed. Refresh."},
      {unversioned, "Repository changed. Refresh."},
      {blankMessage, "Stage files and add a message."},
      {nothingStaged, "Stage files and add a message."},
      {remoteOnly, "Branch changed. Refresh."},
      {request(Action::pull), "No upstream branch."},
      {request(Action::push), "No upstream branch."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(service().perform(c.request)), c.failure) << c.request.toJson().dump();
  }
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(snapshot().version, version);
}

TEST_F(GitDispatchTest, BranchNamesAreCheckedBeforeGitSeesThem) {
  sandbox.commitAll("first");
  const auto version = snapshot().version;
  for (const auto action : {Action::createBranch, Action::switchBranch}) {
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("-f"),
          std::optional<std::string>("--orphan=x"), std::optional<std::string>(std::string(256, 'b')),
          std::optional<std::string>(std::string("a\0b", 3)), std::optional<std::string>("a..b"),
          std::optional<std::string>("with space"), std::optional<std::string>(" main")}) {
      GitOperationRequest request;
      request.action = action;
      request.branch = name;
      request.expectedVersion = version;
      EXPECT_EQ(failureOf(service().perform(request)), "Invalid branch name.") << name.value_or("(absent)");
    }
  }
  EXPECT_EQ(sandbox.git({"branch", "--format=%(refname:short)"}), "main\n");

  // 255 bytes is long enough (in components a file system takes).
  std::string longestName;
  for (int i = 0; i < 5; ++i) longestName += std::string(49, 'b') + "/";
  longestName += "bbbbb";
  ASSERT_EQ(longestName.size(), 255u);
  auto longest = current(Action::createBranch);
  longest.branch = longestName;
  EXPECT_EQ(argumentsOf(longest), (std::vector<std::string>{"switch", "-c", longestName}));
  EXPECT_EQ(withoutFinalLineFeeds(sandbox.git({"branch", "--show-current"})), longestName);

  auto existing = current(Action::createBranch);
  existing.branch = "main";
  EXPECT_EQ(failureOf(service().perform(existing)), "fatal: a branch named 'main' already exists");

  auto back = current(Action::switchBranch);
  back.branch = "main";
  EXPECT_EQ(argumentsOf(back), (std::vector<std::string>{"switch", "--no-guess", "--", "main"}));
  EXPECT_EQ(withoutFinalLineFeeds(sandbox.git({"branch", "--show-current"})), "main");
}

TEST_F(GitDispatchTest, StageUnstageAndCommitRunTheirCommandLines) {
  sandbox.write("a.txt", "a\n");
  sandbox.write("b.txt", "b\n");
  // Before the first commit unstaging removes from the index.
  EXPECT_EQ(argumentsOf(current(Action::stage)), (std::vector<std::string>{"add", "-A", "--", "."}));
  EXPECT_EQ(staged(), "a.txt\nb.txt\n");
  auto unstageA = current(Action::unstage);
  unstageA.path = "a.txt";
  EXPECT_EQ(argumentsOf(unstageA),
            (std::vector<std::string>{"rm", "-r", "--cached", "-f", "--ignore-unmatch", "--", "a.txt"}));
  EXPECT_EQ(staged(), "b.txt\n");

  auto commit = current(Action::commit);
  commit.message = "\n\n  First line\n\nbody  \n";
  EXPECT_EQ(argumentsOf(commit), (std::vector<std::string>{"commit", "-m", "First line\n\nbody"}));
  EXPECT_EQ(sandbox.git({"log", "-1", "--format=%B"}), "First line\n\nbody\n\n");

  auto stageA = current(Action::stage);
  stageA.path = "a.txt";
  EXPECT_EQ(argumentsOf(stageA), (std::vector<std::string>{"add", "-A", "--", "a.txt"}));
  EXPECT_EQ(staged(), "a.txt\n");
  EXPECT_EQ(argumentsOf(current(Action::unstage)), (std::vector<std::string>{"restore", "--staged", "--", "."}));
  EXPECT_EQ(staged(), "");

  auto tooLong = current(Action::commit);
  tooLong.message = std::string(4001, 'm');
  sandbox.git({"add", "a.txt"});
  tooLong.expectedVersion = snapshot().version;
  EXPECT_EQ(failureOf(service().perform(tooLong)), "Stage files and add a message.");
  tooLong.message = std::string("a\0b", 3);
  EXPECT_EQ(failureOf(service().perform(tooLong)), "Stage files and add a message.");
  tooLong.message = std::string(4000, 'm');
  EXPECT_EQ(failureOf(service().perform(tooLong)), "(no failure)");
}

TEST_F(GitDispatchTest, ASubfolderProjectStagesButDoesNotCommit) {
  sandbox.write("app/a.txt", "a\n");
  sandbox.write("top.txt", "t\n");
  sandbox.commitAll("first");
  sandbox.write("app/a.txt", "a2\n");
  sandbox.write("top.txt", "t2\n");
  const auto app = serviceIn(sandbox.repo() / "app");
  const auto version = await(app.status()).version;
  GitOperationRequest stage;
  stage.action = Action::stage;
  stage.expectedVersion = version;
  await(app.perform(stage));
  EXPECT_EQ(staged(), "app/a.txt\n");
  for (const auto action : {Action::commit, Action::switchBranch, Action::createBranch, Action::pull, Action::push}) {
    GitOperationRequest request;
    request.action = action;
    request.message = "m";
    request.branch = "main";
    request.expectedVersion = await(app.status()).version;
    EXPECT_EQ(failureOf(app.perform(request)), "Open the repository root.");
  }
  GitOperationRequest unstage;
  unstage.action = Action::unstage;
  unstage.path = "a.txt";
  unstage.expectedVersion = await(app.status()).version;
  await(app.perform(unstage));
  EXPECT_EQ(staged(), "");
}

TEST_F(GitDispatchTest, PullAndPushGoThroughTheUpstream) {
  sandbox.write("a.txt", "a\n");
  sandbox.commitAll("first");
  const auto remote = sandbox.folder() / "remote.git";
  sandbox.git({"init", "-q", "--bare", "--initial-branch=main", remote.string()});
  sandbox.git({"remote", "add", "origin", remote.string()});
  sandbox.git({"push", "-q", "-u", "origin", "main"});

  sandbox.write("a.txt", "mine\n");
  const std::string mine = sandbox.commitAll("mine");
  EXPECT_EQ(argumentsOf(current(Action::push)),
            (std::vector<std::string>{"push", "--no-force", "--no-follow-tags", "--", "origin", "HEAD:refs/heads/main"}));
  EXPECT_EQ(withoutFinalLineFeeds(sandbox.git({"--git-dir", remote.string(), "rev-parse", "main"})), mine);

  const auto other = sandbox.folder() / "other";
  sandbox.git({"clone", "-q", remote.string(), other.string()});
  std::ofstream(other / "b.txt") << "theirs\n";
  sandbox.git({"-C", other.string(), "add", "b.txt"});
  sandbox.git({"-C", other.string(), "commit", "-q", "-m", "theirs"});
  sandbox.git({"-C", other.string(), "push", "-q"});
  sandbox.git({"fetch", "-q"});
  EXPECT_EQ(argumentsOf(current(Action::pull)), (std::vector<std::string>{"pull", "--ff-only", "--no-rebase"}));
  EXPECT_EQ(sandbox.git({"rev-parse", "HEAD"}), sandbox.git({"--git-dir", remote.string(), "rev-parse", "main"}));

  // A push git refuses reports git's own words.
  sandbox.git({"-C", other.string(), "commit", "-q", "--allow-empty", "-m", "again"});
  sandbox.git({"-C", other.string(), "push", "-q"});
  sandbox.commitAll("diverged");
  const auto refused = failureOf(service().perform(current(Action::push)));
  EXPECT_NE(refused.find("rejected"), std::string::npos) << refused;

  sandbox.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(failureOf(service().perform(current(Action::push))), "No upstream branch.");
}

TEST_F(GitDispatchTest, ACommitIdThatLooksLikeAnOptionStaysARevision) {
  sandbox.write("a.txt", "a\n");
  sandbox.commitAll("first");
  const auto written = sandbox.folder() / "written.txt";
  GitOperationRequest request;
  request.action = GitOperationRequest::Action::fullDiff;
  request.commitID = "--output=" + written.string();
  EXPECT_EQ(failureOf(recorded().perform(request)), "Git failed.");
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(recorder.lastGitArguments(),
            (std::vector<std::string>{"show", "--format=", "--first-parent", "--no-ext-diff", "--no-textconv",
                                      "--no-color", "--end-of-options", request.commitID.value(), "--", "."}));
}

}  // namespace
}  // namespace hx::test
