// The git panel's status polling, operations, confirmation and cards on the
// virtual clock, with the client played by hand.

#include "remote/gitviews/chat_git_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using GitAction = GitOperationRequest::Action;
using RefKind = GitCommitRefBadge::Kind;

GitFileStatusEntry gitEntry(std::string path, std::string index = " ", std::string worktree = "M") {
  return {.path = std::move(path),
          .indexStatus = std::move(index),
          .worktreeStatus = std::move(worktree)};
}

GitRepoStatusSnapshot gitSnapshot(std::string version = "v1") {
  return {.name = "halvix",
          .branch = "main",
          .upstream = "origin/main",
          .isRoot = true,
          .version = std::move(version),
          .files = {gitEntry("src/a.c")},
          .branches = {"main", "feature"}};
}

GitCommitEntry gitCommit(std::string id, std::vector<std::string> parents,
                         std::string subject = "Work") {
  return {.id = std::move(id), .subject = std::move(subject), .parents = std::move(parents)};
}

class ChatGitViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatGitView> open() {
    auto view = ChatGitView::create(
        loop, {.chat = client, .scope = scope, .calendar = ChatCalendar("UTC", "en_US")});
    view->onChange = [this] { ++changes; };
    view->dismiss = [this] { ++dismissed; };
    view->appear();
    settle();
    return view;
  }
  // Opens the panel and answers its first read with `status`.
  std::shared_ptr<ChatGitView> loaded(const GitRepoStatusSnapshot& status = gitSnapshot()) {
    auto view = open();
    answerLast(status);
    return view;
  }
  void answerLast(std::optional<GitRepoStatusSnapshot> status) {
    client->answer(client->calls.size() - 1, GitOperationResult{.status = std::move(status)});
    settle();
  }
  void settle() { loop.advance(Seconds(0)); }
  void advance(double seconds) { loop.advance(Seconds(seconds)); }
  const GitOperationRequest& last() const { return client->calls.back().request; }

  ManualEventLoop loop;
  ChatWorkspaceScope scope{"host", "project", Uuid::random()};
  std::shared_ptr<test::FakeChatViewClient> client = [this] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->scope = scope;
    return fake;
  }();
  int changes = 0;
  int dismissed = 0;
};

TEST_F(ChatGitViewTest, StartsAsTheFieldsSayAndReadsFiveSecondsAfterEachReply) {
  auto view = open();
  EXPECT_TRUE(view->treeMode());
  EXPECT_EQ(view->refreshToken(), 0);
  EXPECT_TRUE(view->state().loading);
  EXPECT_EQ(view->state().title, "Git");
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(last(), GitOperationRequest{});
  EXPECT_EQ(client->calls[0].scope, scope);

  answerLast(gitSnapshot());
  ChatGitViewState state = view->state();
  EXPECT_FALSE(state.loading);
  EXPECT_EQ(state.title, "halvix");
  EXPECT_TRUE(state.header && state.changes);
  EXPECT_FALSE(state.contentDisabled);

  advance(4.9);
  EXPECT_EQ(client->calls.size(), 1u);
  advance(0.1);
  ASSERT_EQ(client->calls.size(), 2u);
  // A slow reply pushes the next read back.
  advance(3);
  answerLast(gitSnapshot("v2"));
  advance(4.9);
  EXPECT_EQ(client->calls.size(), 2u);
  advance(0.1);
  EXPECT_EQ(client->calls.size(), 3u);
}

TEST_F(ChatGitViewTest, AnotherScopeAtOpeningSendsNothingAndAChangeToAnotherCloses) {
  client->scope = ChatWorkspaceScope{"host", "other", Uuid::random()};
  auto view = open();
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(view->state().loading);
  EXPECT_EQ(dismissed, 0);
  // A trigger reads once the selected chat is the panel's again.
  client->scope = scope;
  client->announce();
  settle();
  EXPECT_EQ(dismissed, 0);
  view->requestRefresh();
  settle();
  EXPECT_EQ(client->calls.size(), 1u);

  client->scope = ChatWorkspaceScope{"host", "third", Uuid::random()};
  client->announce();
  EXPECT_EQ(dismissed, 1);
  client->scope.reset();
  client->announce();
  EXPECT_EQ(dismissed, 2) << "no scope is another scope";
}

TEST_F(ChatGitViewTest, OfflineKeepsTheLastStatusDisabledAndReconnectingReadsAtOnce) {
  auto view = loaded();
  client->isReady = false;
  client->announce();
  settle();
  // The restart the change of readiness makes sends nothing while offline.
  EXPECT_EQ(client->calls.size(), 1u);
  ChatGitViewState state = view->state();
  EXPECT_TRUE(state.offline);
  EXPECT_FALSE(state.refreshEnabled);
  EXPECT_TRUE(state.contentDisabled);
  EXPECT_TRUE(state.header.has_value());
  advance(30);
  EXPECT_EQ(client->calls.size(), 1u);

  client->isReady = true;
  client->announce();
  settle();
  EXPECT_EQ(client->calls.size(), 2u);
  EXPECT_FALSE(view->state().offline);
}

TEST_F(ChatGitViewTest, RefreshTriggersAreLaterChangesOnly) {
  struct Case {
    const char* name;
    std::function<void(test::FakeChatViewClient&)> change;
    bool reads;
  };
  for (const Case& c : {
           Case{"this project's first change", [](auto& f) { f.updates["project"] = 1; }, true},
           Case{"another project's", [](auto& f) { f.updates["other"] = 4; }, false},
           Case{"tools going", [](auto& f) { f.offersWorkspaceTools = false; }, true},
           Case{"nothing the panel reads", [](auto& f) { f.clientNotice = "hi"; }, false},
       }) {
    client = std::make_shared<test::FakeChatViewClient>();
    client->scope = scope;
    client->updates = {{"elsewhere", 2}};
    auto view = loaded();
    ASSERT_EQ(client->calls.size(), 1u) << c.name << ": the values at opening trigger nothing";
    c.change(*client);
    client->announce();
    settle();
    EXPECT_EQ(client->calls.size(), c.reads ? 2u : 1u) << c.name;
    view->disappear();
  }
}

TEST_F(ChatGitViewTest, ReadOutcomesDecideTheSpinnerTheNoticeAndTheCards) {
  auto view = open();
  client->fail(0, "Update Halvix Host.");
  settle();
  ChatGitViewState state = view->state();
  EXPECT_EQ(state.readError, "Update Halvix Host.");
  EXPECT_FALSE(state.loading);
  EXPECT_FALSE(state.header.has_value());

  advance(5);
  answerLast(gitSnapshot());
  EXPECT_FALSE(view->state().readError.has_value());
  advance(5);
  client->fail(2, "Refresh and try again.");
  settle();
  state = view->state();
  EXPECT_EQ(state.readError, "Refresh and try again.");
  EXPECT_TRUE(state.header.has_value());
  EXPECT_TRUE(state.contentDisabled);

  // A reply without a status brings the spinner back.
  advance(5);
  answerLast(std::nullopt);
  state = view->state();
  EXPECT_TRUE(state.loading);
  EXPECT_FALSE(state.header.has_value());
  EXPECT_FALSE(state.readError.has_value());
}

TEST_F(ChatGitViewTest, NothingIsWrittenOnceTheReadWasCancelled) {
  auto view = open();
  view->requestRefresh();
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  client->answer(0, GitOperationResult{.status = gitSnapshot("stale")});
  settle();
  EXPECT_FALSE(view->status().has_value());
  view->disappear();
  client->answer(1, GitOperationResult{.status = gitSnapshot("late")});
  settle();
  EXPECT_FALSE(view->status().has_value());
  advance(20);
  EXPECT_EQ(client->calls.size(), 2u);
}

TEST_F(ChatGitViewTest, OneOperationAtATimeAndItsEndRereadsTheStatus) {
  auto view = loaded();
  view->toggleFileStage("src/a.c", false);
  view->toggleFileStage("src/a.c", false);
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(last(), (GitOperationRequest{
                        .action = GitAction::stage, .path = "src/a.c", .expectedVersion = "v1"}));
  ChatGitViewState state = view->state();
  EXPECT_TRUE(state.busy);
  EXPECT_TRUE(state.contentDisabled);

  client->answer(1, {});
  settle();
  EXPECT_FALSE(view->writing());
  EXPECT_EQ(view->state().actionMessage, "Done");
  EXPECT_EQ(view->refreshToken(), 1);
  ASSERT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(last().action, GitAction::status);
}

TEST_F(ChatGitViewTest, ACommitClearsItsMessageOnlyOnSuccess) {
  auto status = gitSnapshot();
  status.files = {gitEntry("src/a.c", "M", " ")};
  auto view = loaded(status);
  view->setCommitMessage(" fix ");
  view->pressCommit();
  ASSERT_TRUE(view->state().confirmation);
  EXPECT_EQ(*view->state().confirmation, (GitConfirmation{"Commit to main?", " fix "}));
  view->confirm();
  settle();
  EXPECT_EQ(last(), (GitOperationRequest{
                        .action = GitAction::commit, .message = " fix ", .expectedVersion = "v1"}));
  client->fail(client->calls.size() - 1, "nothing to commit");
  settle();
  EXPECT_EQ(view->commitMessage(), " fix ");
  EXPECT_EQ(view->state().actionMessage, "nothing to commit");

  view->pressCommit();
  view->confirm();
  settle();
  answerLast(std::nullopt);
  EXPECT_EQ(view->commitMessage(), "");
  EXPECT_EQ(view->state().actionMessage, "Done");
}

TEST_F(ChatGitViewTest, AFailedPushShowsTheHostsTextUntilClosed) {
  auto view = loaded();
  view->pressPush();
  EXPECT_EQ(view->state().confirmation->message, "halvix") << "without a message, the repository";
  view->confirm();
  settle();
  client->fail(1, "rejected: fetch first");
  settle();
  advance(30);
  EXPECT_EQ(view->state().actionMessage, "rejected: fetch first");
  view->dismissActionMessage();
  EXPECT_FALSE(view->state().actionMessage.has_value());
}

TEST_F(ChatGitViewTest, TheDialogSendsNothingWhenCancelledAndKeepsTheVersionOfThePress) {
  auto view = loaded();
  view->pressBranchRow("feature");
  ASSERT_TRUE(view->pendingConfirmation());
  view->cancelConfirmation();
  EXPECT_FALSE(view->state().confirmation.has_value());
  settle();
  EXPECT_EQ(client->calls.size(), 1u);

  view->pressBranchRow("feature");
  advance(5);
  answerLast(gitSnapshot("v2"));
  EXPECT_EQ(view->status()->version, "v2");
  view->confirm();
  settle();
  EXPECT_EQ(last(),
            (GitOperationRequest{
                .action = GitAction::switchBranch, .branch = "feature", .expectedVersion = "v1"}));
}

TEST_F(ChatGitViewTest, AnOperationOutlivesThePanelAndItsAnswerIsDropped) {
  auto view = loaded();
  view->pressPull();
  view->confirm();
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  view->disappear();
  view.reset();
  settle();
  client->answer(1, {});
  settle();
  EXPECT_EQ(client->calls.size(), 2u);
}

TEST_F(ChatGitViewTest, TheBranchBar) {
  struct Case {
    const char* name;
    std::function<void(GitRepoStatusSnapshot&)> edit;
    GitBranchBar bar;
  };
  const std::vector<Case> cases = {
      {"tracking its upstream",
       [](auto&) {},
       {.branch = "main", .chevron = "chevron.down", .pullAndPush = true}},
      {"no branch",
       [](auto& s) { s.branch = ""; },
       {.branch = "HEAD",
        .chevron = "chevron.down",
        .upstreamLabel = "origin/main",
        .pullAndPush = true}},
      {"detached",
       [](auto& s) {
         s.branch = "(detached)";
         s.upstream.reset();
       },
       {.branch = "(detached)", .chevron = "chevron.down"}},
      {"ahead 2",
       [](auto& s) {
         s.aheadCount = 2;
         s.behindCount = 0;
       },
       {.branch = "main",
        .chevron = "chevron.down",
        .ahead = "\u21912",
        .pullAndPush = true,
        .pushSemibold = true}},
      {"behind by tracking",
       [](auto& s) {
         s.tracking = "+0 -3";
         s.upstream = "origin/dev";
       },
       {.branch = "main",
        .chevron = "chevron.down",
        .upstreamLabel = "origin/dev",
        .behind = "\u21933",
        .pullAndPush = true,
        .pullSemibold = true}},
      {"no upstream",
       [](auto& s) {
         s.upstream.reset();
         s.aheadCount = 2;
         s.behindCount = 1;
       },
       {.branch = "main", .chevron = "chevron.down", .pullSemibold = true, .pushSemibold = true}},
      {"below the top folder", [](auto& s) { s.isRoot = false; }, {.branch = "main"}},
  };
  for (const Case& c : cases) {
    GitRepoStatusSnapshot status = gitSnapshot();
    c.edit(status);
    EXPECT_EQ(ChatGitView::headerCard(status, false, "").bar, c.bar) << c.name;
  }
}

TEST_F(ChatGitViewTest, PullAndPushAskWithTheUpstreamInFull) {
  struct Case {
    void (ChatGitView::*press)();
    GitAction action;
    const char* prompt;
  };
  auto view = loaded();
  for (const Case& c :
       {Case{&ChatGitView::pressPull, GitAction::pull, "Pull from origin/main?"},
        Case{&ChatGitView::pressPush, GitAction::push, "Push main to origin/main?"}}) {
    (view.get()->*c.press)();
    ASSERT_TRUE(view->state().confirmation);
    EXPECT_EQ(view->state().confirmation->prompt, c.prompt);
    EXPECT_EQ(*view->pendingConfirmation(),
              (GitOperationRequest{.action = c.action, .expectedVersion = "v1"}));
    view->cancelConfirmation();
  }
}

TEST_F(ChatGitViewTest, BelowTheTopFolderOnlyStagingAndDiffsAreOffered) {
  auto status = gitSnapshot();
  status.isRoot = false;
  status.files = {gitEntry("a.c", "M", "M")};
  status.commits = {gitCommit("c1", {})};
  status.commits[0].refs = {{"feature", RefKind::localBranch}};
  auto view = loaded(status);
  view->pressBranchButton();
  const ChatGitViewState state = view->state();
  EXPECT_FALSE(state.header->drawer.has_value());
  EXPECT_TRUE(state.header->stageAndDiffOnly);
  EXPECT_FALSE(state.changes->composer.has_value());
  EXPECT_EQ(state.changes->sections.size(), 2u);
  EXPECT_FALSE(state.commits->rows.back().badges[0].switches);
  view->pressPull();
  view->pressBadge({"feature", RefKind::localBranch});
  EXPECT_FALSE(view->pendingConfirmation().has_value());
}

TEST_F(ChatGitViewTest, TheDrawerCreatesTrimmedBranchesAndLeavesTheCurrentOneAlone) {
  auto view = loaded();
  view->pressBranchButton();
  ChatGitViewState state = view->state();
  EXPECT_EQ(state.header->bar.chevron, "chevron.up");
  ASSERT_TRUE(state.header->drawer);
  EXPECT_EQ(state.header->drawer->rows,
            (std::vector<GitBranchRow>{{"main", true}, {"feature", false}}));
  view->pressBranchRow("main");
  EXPECT_FALSE(view->pendingConfirmation().has_value());

  view->setBranchName(" \n ");
  EXPECT_FALSE(view->state().header->drawer->createEnabled);
  view->pressCreateBranch();
  EXPECT_FALSE(view->pendingConfirmation().has_value());

  view->setBranchName("  feat/x  ");
  EXPECT_TRUE(view->state().header->drawer->createEnabled);
  view->pressCreateBranch();
  EXPECT_EQ(view->state().confirmation->prompt, "Create and switch to feat/x?");
  view->confirm();
  settle();
  EXPECT_EQ(last(),
            (GitOperationRequest{
                .action = GitAction::createBranch, .branch = "feat/x", .expectedVersion = "v1"}));
  EXPECT_EQ(view->branchName(), "  feat/x  ") << "kept until it succeeds";
  client->answer(1, {});
  settle();
  EXPECT_EQ(view->branchName(), "");
  EXPECT_TRUE(view->state().header->drawer.has_value()) << "the drawer stays open";
}

TEST_F(ChatGitViewTest, TheHistoryCard) {
  const ChatCalendar utc("UTC", "en_US");
  GitRepoStatusSnapshot status = gitSnapshot();
  status.files = {gitEntry("a", "M", " "), gitEntry("b", "M", "M"), gitEntry("c"),
                  gitEntry("d", "?", "?")};
  GitCommitEntry head = gitCommit("abc1234567", {"def0000"}, "");
  head.author = "Ann";
  head.timestamp = WallTime::fromUnixSeconds(0);
  head.refs = {{"main", RefKind::headBranch},
               {"feature", RefKind::localBranch},
               {"origin/main", RefKind::remoteBranch},
               {"v1", RefKind::tag},
               {"HEAD", RefKind::headDetached}};
  status.headOID = head.id;
  status.commits = {head, gitCommit("def0000", {}, "First")};

  auto card = ChatGitView::commitsCard(status, utc);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->rows.size(), 3u);
  EXPECT_TRUE(card->rows[0].isWorkingTree());
  EXPECT_EQ(card->rows[0].detail, "2 staged \u00B7 3 changed");
  EXPECT_EQ(card->rows[1].subject, "Untitled commit");
  EXPECT_TRUE(card->rows[1].subjectSecondary);
  EXPECT_TRUE(card->rows[1].subjectSemibold);
  EXPECT_EQ(card->rows[1].meta, "abc1234 \u00B7 Ann \u00B7 01-01 00:00");
  EXPECT_FALSE(card->rows[2].subjectSemibold);
  EXPECT_FALSE(card->rows[2].subjectSecondary);
  EXPECT_EQ(card->rows[2].meta, "def0000");
  std::vector<std::pair<bool, bool>> badges;
  for (const GitHistoryBadge& badge : card->rows[1].badges)
    badges.emplace_back(badge.head, badge.switches);
  EXPECT_EQ(badges,
            (std::vector<std::pair<bool, bool>>{
                {true, false}, {false, true}, {false, false}, {false, false}, {true, false}}));
  EXPECT_EQ(card->indent, 32);

  status.files = {gitEntry("x", "?", "?")};
  EXPECT_EQ(ChatGitView::commitsCard(status, utc)->rows[0].detail, "1 changed");
  status.commits.clear();
  card = ChatGitView::commitsCard(status, utc);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->rows.size(), 1u);
  EXPECT_TRUE(card->rows[0].isWorkingTree());
  status.files.clear();
  EXPECT_FALSE(ChatGitView::commitsCard(status, utc).has_value());

  // Two branches merged into the head take three lanes.
  status.commits = {gitCommit("m", {"a", "b", "c"}), gitCommit("a", {"r"}), gitCommit("b", {"r"}),
                    gitCommit("c", {"r"}), gitCommit("r", {})};
  card = ChatGitView::commitsCard(status, utc);
  EXPECT_EQ(card->laneCount, 3);
  EXPECT_EQ(card->indent, 56);
}

TEST_F(ChatGitViewTest, HistoryRowsPushTheirDiffAndLocalBadgesAskToSwitch) {
  auto status = gitSnapshot();
  status.commits = {gitCommit("0123456789abcdef", {})};
  status.commits[0].refs = {{"feature", RefKind::localBranch}};
  auto view = loaded(status);
  view->pressBadge({"feature", RefKind::localBranch});
  EXPECT_EQ(view->state().confirmation->prompt, "Switch to feature?");
  view->cancelConfirmation();
  view->pressBadge({"origin/feature", RefKind::remoteBranch});
  EXPECT_FALSE(view->pendingConfirmation().has_value());

  view->openCommit("0123456789abcdef");
  ASSERT_EQ(view->pages().size(), 1u);
  EXPECT_EQ(view->state().pages[0].page.title, "01234567");
  view->pages()[0]->appear();
  settle();
  EXPECT_EQ(last(),
            (GitOperationRequest{.action = GitAction::diff, .commitID = "0123456789abcdef"}));
  view->popPage();
  EXPECT_TRUE(view->state().pages.empty());
}

TEST_F(ChatGitViewTest, EntriesGoToTheListsOfTheirSides) {
  GitRepoStatusSnapshot status = gitSnapshot();
  GitFileStatusEntry both = gitEntry("both.c", "M", "M");
  both.stagedAdditions = 3;
  both.unstagedDeletions = 2;
  status.files = {both, gitEntry("new.txt", "?", "?")};
  const GitChangesCard card = ChatGitView::changesCard(status, "", false, {});
  ASSERT_EQ(card.sections.size(), 2u);
  EXPECT_TRUE(card.divider);
  const GitChangeSection& staged = card.sections[0];
  const GitChangeSection& changes = card.sections[1];
  EXPECT_EQ(staged.heading, "Staged 1");
  EXPECT_EQ(staged.bulkAction, "Unstage all");
  EXPECT_EQ(staged.toggle, (GitListToggle{"list.bullet", "Show folders"}));
  EXPECT_FALSE(changes.toggle.has_value());
  EXPECT_EQ(changes.heading, "Changes 2");
  ASSERT_EQ(staged.rows.size(), 1u);
  EXPECT_EQ(staged.rows[0].letter(), "M");
  EXPECT_EQ(staged.rows[0].buttonSymbol(), "minus");
  EXPECT_EQ(staged.rows[0].counts(), diffCountLabels(3, 0));
  ASSERT_EQ(changes.rows.size(), 2u);
  EXPECT_EQ(changes.rows[0].buttonSymbol(), "plus");
  EXPECT_EQ(changes.rows[0].counts(), diffCountLabels(0, 2));
  EXPECT_EQ(changes.rows[1].letter(), "U");
  EXPECT_TRUE(changes.rows[1].counts().empty());

  status.files = {gitEntry("new.txt", "?", "?")};
  const GitChangesCard unstagedOnly = ChatGitView::changesCard(status, "", true, {});
  ASSERT_EQ(unstagedOnly.sections.size(), 1u);
  EXPECT_FALSE(unstagedOnly.divider);
  EXPECT_FALSE(unstagedOnly.sections[0].staged);
  EXPECT_EQ(unstagedOnly.sections[0].toggle, (GitListToggle{"list.bullet.indent", "Show list"}));
  EXPECT_FALSE(unstagedOnly.composer->commitEnabled);

  status.files.clear();
  EXPECT_TRUE(ChatGitView::changesCard(status, "", true, {}).noChanges);
}

TEST_F(ChatGitViewTest, TheCommitNeedsStagedFilesAndAMessageBeyondBlanks) {
  struct Case {
    const char* message;
    std::string index;
    bool enabled;
  };
  for (const Case& c : {Case{"", "M", false}, Case{" \n\t", "M", false}, Case{" fix ", "M", true},
                        Case{"fix", " ", false}}) {
    GitRepoStatusSnapshot status = gitSnapshot();
    status.files = {gitEntry("a.c", c.index, "M")};
    EXPECT_EQ(ChatGitView::changesCard(status, c.message, true, {}).composer->commitEnabled,
              c.enabled)
        << "'" << c.message << "' staged '" << c.index << "'";
  }
}

TEST_F(ChatGitViewTest, ALineFeedShowsAsAnArrowWhileRequestsKeepThePath) {
  auto status = gitSnapshot();
  status.files = {gitEntry("dir/a\nb.txt")};
  auto view = loaded(status);
  view->toggleTreeMode();
  const GitChangeRow row = view->state().changes->sections[0].rows[0];
  EXPECT_EQ(row.name, "a\u21B5b.txt");
  EXPECT_EQ(row.directory, "dir");
  EXPECT_EQ(row.accessibleName(), "Stage dir/a\nb.txt");
  view->toggleFileStage(row.path, false);
  settle();
  EXPECT_EQ(last().path, "dir/a\nb.txt");
}

TEST_F(ChatGitViewTest, ACollapsedFolderStaysCollapsedInItsListOnly) {
  auto status = gitSnapshot();
  status.files = {gitEntry("src/a.c", "M", "M"), gitEntry("src/lib/b.c", "M", "M"),
                  gitEntry("top.c")};
  auto view = loaded(status);
  const auto keys = [&](bool staged) {
    std::vector<std::string> found;
    const ChatGitViewState state = view->state();
    for (const GitChangeSection& s : state.changes->sections) {
      if (s.staged != staged) continue;
      for (const GitChangeRow& row : s.rows)
        found.push_back(row.folder ? row.key + std::string(row.chevron()) : row.path);
    }
    return found;
  };
  const std::vector<std::string> open = {"u:dir:srcchevron.down", "u:dir:src/libchevron.down",
                                         "src/lib/b.c", "src/a.c", "top.c"};
  EXPECT_EQ(keys(false), open);
  view->toggleFolder("u:dir:src");
  EXPECT_EQ(keys(false), (std::vector<std::string>{"u:dir:srcchevron.right", "top.c"}));
  EXPECT_EQ(keys(true).size(), 4u) << "the staged list keeps the folder open";

  // The folder leaves with its files and comes back still collapsed.
  advance(5);
  auto clean = status;
  clean.files = {gitEntry("top.c")};
  answerLast(clean);
  advance(5);
  answerLast(status);
  EXPECT_EQ(keys(false), (std::vector<std::string>{"u:dir:srcchevron.right", "top.c"}));
  view->toggleFolder("u:dir:src");
  EXPECT_EQ(keys(false), open);
}

TEST_F(ChatGitViewTest, FileRowsPushTheirSidesDiffTitledWithTheName) {
  auto view = loaded();
  view->openFile("src/a.c", true);
  ASSERT_EQ(view->pages().size(), 1u);
  EXPECT_EQ(view->state().pages[0].page.title, "a.c");
  view->pages()[0]->appear();
  settle();
  EXPECT_EQ(last(),
            (GitOperationRequest{.action = GitAction::diff, .path = "src/a.c", .staged = true}));
}

}  // namespace
}  // namespace hx
