// The full patch page's load on the virtual clock, with the client played by
// hand.

#include "remote/gitviews/git_patch_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Content = GitPatchPageState::Content;

std::string pagePatch(const std::string& word) {
  return "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n@@ -1,1 +1,1 @@\n-old\n+" +
         word + "\n";
}

class GitPatchPageTest : public ::testing::Test {
 protected:
  std::shared_ptr<GitPatchPage> make(std::optional<std::string> commitID = std::nullopt) {
    GitOperationRequest operation{.action = GitOperationRequest::Action::diff, .path = "src/a.c"};
    operation.commitID = std::move(commitID);
    auto page = GitPatchPage::create(loop, client, scope, std::move(operation), "a.c");
    page->onChange = [this] { ++changes; };
    return page;
  }
  void settle() { loop.advance(Seconds(0)); }
  void advance(double seconds) { loop.advance(Seconds(seconds)); }

  ManualEventLoop loop;
  ChatWorkspaceScope scope{"host", "project", Uuid::random()};
  std::shared_ptr<test::FakeChatViewClient> client = [this] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->scope = scope;
    return fake;
  }();
  int changes = 0;
};

TEST_F(GitPatchPageTest, TheReloadKeyFollowsReadinessToolsAndTheProjectsCounter) {
  struct Case {
    const char* name;
    bool ready;
    bool tools;
    std::map<std::string, int> updates;
    std::optional<int> key;
  };
  auto page = make();
  for (const Case& c : {
           Case{"not ready", false, true, {{"project", 3}}, std::nullopt},
           Case{"no tools", true, false, {{"project", 3}}, std::nullopt},
           Case{"no entry", true, true, {{"other", 3}}, 0},
           Case{"counted", true, true, {{"project", 3}}, 3},
       }) {
    client->isReady = c.ready;
    client->offersWorkspaceTools = c.tools;
    client->updates = c.updates;
    EXPECT_EQ(page->reloadKey(), c.key) << c.name;
  }
}

TEST_F(GitPatchPageTest, OfflineSaysSoAndLoadsOnceTheClientIsBack) {
  client->isReady = false;
  auto page = make();
  page->appear();
  settle();
  EXPECT_TRUE(client->calls.empty());
  EXPECT_EQ(page->state().content, Content::failure);
  EXPECT_EQ(page->state().failure, "Computer offline. Reconnect to view changes.");

  client->isReady = true;
  client->announce();
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].request.path, "src/a.c");
  EXPECT_EQ(client->calls[0].scope, scope);
  client->answer(0, GitOperationResult{.diff = pagePatch("new")});
  settle();
  EXPECT_EQ(page->state().content, Content::viewer);
  EXPECT_EQ(page->patch(), pagePatch("new"));
  ASSERT_TRUE(page->viewer());
  EXPECT_EQ(page->viewer()->patch(), pagePatch("new"));

  // Going offline with a diff shown keeps it.
  client->isReady = false;
  client->announce();
  settle();
  EXPECT_EQ(page->state().content, Content::viewer);
}

TEST_F(GitPatchPageTest, AWorkingTreePageAsksAgainFiveSecondsAfterEachAnswer) {
  auto page = make();
  page->appear();
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  // The wait starts at the answer, not at the request.
  advance(3);
  client->answer(0, GitOperationResult{.diff = pagePatch("one")});
  settle();
  advance(4.9);
  EXPECT_EQ(client->calls.size(), 1u);
  advance(0.1);
  ASSERT_EQ(client->calls.size(), 2u);
  client->fail(1, "Refresh and try again.");
  settle();
  EXPECT_EQ(page->state().content, Content::failure);
  EXPECT_EQ(page->state().failure, "Refresh and try again.");
  advance(5);
  ASSERT_EQ(client->calls.size(), 3u);
  client->answer(2, GitOperationResult{.diff = pagePatch("two")});
  settle();
  EXPECT_EQ(page->state().content, Content::viewer);
  EXPECT_EQ(page->viewer()->patch(), pagePatch("two"));
}

TEST_F(GitPatchPageTest, AGitChangeReloadsAtOnceAndTheOlderAnswerIsDropped) {
  auto page = make();
  page->appear();
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  client->updates["project"] = 1;
  client->announce();
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  client->answer(0, GitOperationResult{.diff = pagePatch("stale")});
  settle();
  EXPECT_FALSE(page->patch());
  client->answer(1, GitOperationResult{.diff = pagePatch("fresh")});
  settle();
  EXPECT_EQ(page->patch(), pagePatch("fresh"));
  // Another project's change, or a change of nothing the key reads, asks nothing.
  client->updates["other"] = 7;
  client->announce();
  settle();
  EXPECT_EQ(client->calls.size(), 2u);
}

TEST_F(GitPatchPageTest, ACommitsPageAsksOnce) {
  auto page = make("0123abcd");
  page->appear();
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].request.commitID, "0123abcd");
  client->answer(0, GitOperationResult{.diff = pagePatch("commit")});
  settle();
  advance(60);
  EXPECT_EQ(client->calls.size(), 1u);
  // Its viewer asks "Full" for the same commit.
  page->viewer()->loadFullDiff("src/a.c");
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(client->calls[1].request.commitID, "0123abcd");
}

TEST_F(GitPatchPageTest, TheContentIsTheFailureElseTheViewerElseASpinner) {
  auto page = make();
  page->appear();
  settle();
  EXPECT_EQ(
      page->state(),
      (GitPatchPageState{
          .content = Content::progress, .title = "a.c", .wrapToggle = false, .wrapLines = true}));
  // An absent diff is an empty one: the viewer's "No changes", with the toggle.
  client->answer(0, GitOperationResult{});
  settle();
  EXPECT_EQ(page->state().content, Content::viewer);
  EXPECT_TRUE(page->state().wrapToggle);
  EXPECT_EQ(page->patch(), "");
  EXPECT_TRUE(page->viewer()->state().cards.empty());

  page->toggleWrapLines();
  EXPECT_FALSE(page->state().wrapLines);
  EXPECT_FALSE(page->viewer()->state().wrapLines);

  // A failure covers the diff; the next success brings it back.
  advance(5);
  client->fail(1, "Open Git again.");
  settle();
  EXPECT_EQ(page->state().content, Content::failure);
  EXPECT_EQ(page->patch(), "");
  advance(5);
  client->answer(2, GitOperationResult{.diff = pagePatch("back")});
  settle();
  EXPECT_EQ(page->state().content, Content::viewer);
  EXPECT_FALSE(page->state().failure);
}

TEST_F(GitPatchPageTest, APageGoneOrHiddenWritesNothingAfterwards) {
  // Gone before its answer.
  auto page = make();
  page->appear();
  settle();
  page.reset();
  client->answer(0, GitOperationResult{.diff = pagePatch("late")});
  settle();

  // Hidden before its answer, and hidden during the wait.
  auto hidden = make();
  hidden->appear();
  settle();
  hidden->disappear();
  const int before = changes;
  client->answer(1, GitOperationResult{.diff = pagePatch("late")});
  settle();
  EXPECT_EQ(changes, before);
  EXPECT_FALSE(hidden->patch());

  hidden->appear();
  settle();
  ASSERT_EQ(client->calls.size(), 3u);
  client->answer(2, GitOperationResult{.diff = pagePatch("shown")});
  settle();
  hidden->disappear();
  advance(30);
  EXPECT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(hidden->patch(), pagePatch("shown"));
}

}  // namespace
}  // namespace hx
