// The git panel against a real repository with a bare remote, through the
// host's git service: every change is confirmed in the dialog first, and the
// status and history follow it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/chat_git_view.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/remote/git_backed_chat_view_client.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

class ChatGitViewGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
    // The host's service commits with the repository's own identity.
    sandbox.git({"config", "user.name", "Ann"});
    sandbox.git({"config", "user.email", "ann@halvix.invalid"});
    sandbox.write("a.c", "zero\n");
    sandbox.commitAll("first");
    sandbox.git({"init", "--bare", "-b", "main", remote.string()});
    sandbox.git({"remote", "add", "origin", remote.string()});
    sandbox.git({"push", "-u", "origin", "main"});
    view = ChatGitView::create(
        loop, {.chat = client, .scope = *client->scope, .calendar = ChatCalendar("UTC", "en_US")});
  }
  void TearDown() override { view->disappear(); }

  // Runs the loop until `done` holds after one of the panel's changes.
  void awaitPanel(const std::function<bool()>& done) {
    if (done()) return;
    Completion<void> reached;
    view->onChange = [&] {
      if (done()) reached.resolve();
    };
    blockOn(loop, [](Completion<void> wait) -> Task<void> { co_await wait; }(reached));
    view->onChange = nullptr;
  }
  // Confirms what the control asked and waits for its outcome and the status
  // read after it.
  void confirmAndSettle(const std::string& prompt) {
    ASSERT_TRUE(view->state().confirmation) << prompt;
    EXPECT_EQ(view->state().confirmation->prompt, prompt);
    const std::size_t before = client->calls.size();
    view->confirm();
    // The operation, then the read its end starts.
    awaitPanel([&] { return !view->writing() && client->calls.size() >= before + 2 && read(); });
    ASSERT_EQ(view->state().actionMessage, "Done") << prompt;
  }
  // The newest call is a status read that has been answered.
  bool read() const {
    const auto& call = client->calls.back();
    return call.request.action == GitOperationRequest::Action::status && call.completion.settled();
  }
  void refresh() {
    const std::size_t before = client->calls.size();
    view->requestRefresh();
    awaitPanel([&] { return client->calls.size() > before && read(); });
  }
  const GitRepoStatusSnapshot& status() const { return *view->status(); }
  std::vector<std::string> subjects() const {
    std::vector<std::string> found;
    const ChatGitViewState state = view->state();
    for (const GitHistoryRow& row : state.commits->rows) {
      if (!row.isWorkingTree()) found.push_back(row.subject);
    }
    return found;
  }

  ManualEventLoop loop;
  test::GitSandbox sandbox;
  std::filesystem::path remote = sandbox.folder() / "remote.git";
  std::shared_ptr<test::GitBackedChatViewClient> client =
      std::make_shared<test::GitBackedChatViewClient>(sandbox.repo());
  std::shared_ptr<ChatGitView> view;
};

TEST_F(ChatGitViewGitTest, EveryConfirmedChangeReachesTheRepositoryAndTheRemote) {
  view->appear();
  awaitPanel([&] { return view->status().has_value(); });
  EXPECT_EQ(status().branch, "main");
  EXPECT_EQ(status().upstream, "origin/main");
  EXPECT_TRUE(status().files.empty());

  sandbox.write("a.c", "zero\none\n");
  sandbox.write("b.c", "new\n");
  refresh();
  ASSERT_EQ(status().files.size(), 2u);

  view->pressStageAll();
  confirmAndSettle("Stage all files?");
  EXPECT_TRUE(std::ranges::all_of(status().files, &GitFileStatusEntry::hasStagedChange));
  view->pressUnstageAll();
  confirmAndSettle("Unstage all files?");
  EXPECT_FALSE(std::ranges::any_of(status().files, &GitFileStatusEntry::hasStagedChange));
  view->pressStageAll();
  confirmAndSettle("Stage all files?");

  view->setCommitMessage("Second");
  view->pressCommit();
  EXPECT_EQ(view->state().confirmation->message, "Second");
  confirmAndSettle("Commit to main?");
  EXPECT_TRUE(status().files.empty());
  EXPECT_EQ(view->commitMessage(), "");
  EXPECT_EQ(subjects(), (std::vector<std::string>{"Second", "first"}));
  EXPECT_EQ(status().effectiveAheadCount(), 1);

  view->pressPush();
  confirmAndSettle("Push main to origin/main?");
  EXPECT_EQ(status().effectiveAheadCount(), 0);
  EXPECT_EQ(sandbox.git({"--git-dir", remote.string(), "log", "-1", "--format=%s", "main"}),
            "Second\n");

  view->setBranchName(" feat/x ");
  view->pressCreateBranch();
  confirmAndSettle("Create and switch to feat/x?");
  EXPECT_EQ(status().branch, "feat/x");
  EXPECT_EQ(view->branchName(), "");
  view->pressBranchRow("main");
  confirmAndSettle("Switch to main?");
  EXPECT_EQ(status().branch, "main");

  // Someone else pushes; the panel pulls it in.
  const auto other = sandbox.folder() / "other";
  sandbox.git({"clone", remote.string(), other.string()});
  sandbox.git({"-C", other.string(), "-c", "user.name=Bo", "-c", "user.email=bo@halvix.invalid",
               "commit", "--allow-empty", "-m", "From Bo"});
  sandbox.git({"-C", other.string(), "push", "origin", "main"});
  view->pressPull();
  confirmAndSettle("Pull from origin/main?");
  EXPECT_EQ(subjects().front(), "From Bo");
}

TEST_F(ChatGitViewGitTest, AChangeConfirmedAfterTheTreeMovedIsRefused) {
  sandbox.write("a.c", "zero\none\n");
  view->appear();
  awaitPanel([&] { return view->status().has_value(); });
  view->pressStageAll();
  // The tree changes while the dialog is open.
  sandbox.write("c.c", "elsewhere\n");
  const std::size_t before = client->calls.size();
  view->confirm();
  awaitPanel([&] { return !view->writing() && client->calls.size() >= before + 2 && read(); });
  EXPECT_EQ(view->state().actionMessage, "Repository changed. Refresh.");
  EXPECT_FALSE(std::ranges::any_of(status().files, &GitFileStatusEntry::hasStagedChange));
}

}  // namespace
}  // namespace hx
