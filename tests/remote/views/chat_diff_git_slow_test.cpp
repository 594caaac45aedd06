#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/git_patch_page.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/remote/git_backed_chat_view_client.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

// The host's git service runs git with this process's environment: keep the
// user's configuration away from it.
class PrivateGitHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempFolder>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<test::TempFolder> home_;
};

[[maybe_unused]] const auto* const privateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateGitHome);

class ChatDiffGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
    sandbox.write("a.c", "zero\n");
    sandbox.commitAll("first");
  }

  // The viewer of `patch` whose container says which diff it is; "Full" on
  // a.c, awaited until its answer is in.
  std::string fullDiffLines(const std::string& patch, std::optional<std::string> commitID,
                            bool staged) {
    auto content = ChatDiffContent::create(
        loop, {.patch = patch, .chat = client, .commitID = std::move(commitID), .staged = staged});
    Completion<void> answered;
    content->onChange = [&] {
      if (!content->loadingFilePath()) answered.resolve();
    };
    content->loadFullDiff("a.c");
    blockOn(loop, [](Completion<void> done) -> Task<void> { co_await done; }(answered));
    EXPECT_FALSE(content->actionNotice()) << *content->actionNotice();
    const ChatDiffViewState state = content->state();
    std::string lines;
    if (!state.cards.empty()) {
      for (const auto& line : state.cards[0].section->lines)
        lines += line.prefixSymbol + line.content + "\n";
    }
    return lines;
  }

  // Runs the loop until `done` holds after one of `notify`'s changes.
  void awaitChange(std::function<void()>& notify, const std::function<bool()>& done) {
    Completion<void> reached;
    notify = [&] {
      if (done()) reached.resolve();
    };
    blockOn(loop, [](Completion<void> wait) -> Task<void> { co_await wait; }(reached));
    notify = nullptr;
  }

  ManualEventLoop loop;
  test::GitSandbox sandbox;
  std::shared_ptr<test::GitBackedChatViewClient> client =
      std::make_shared<test::GitBackedChatViewClient>(sandbox.repo());
};

TEST_F(ChatDiffGitTest, FullOnACommitsPageShowsThatCommitsChangeNotALaterEdit) {
  sandbox.write("a.c", "zero\none\n");
  const std::string commit = sandbox.commitAll("second");
  sandbox.write("a.c", "zero\none\nlater edit\n");
  const std::string patch = sandbox.git({"show", "--format=", commit});

  const std::string lines = fullDiffLines(patch, commit, false);
  EXPECT_NE(lines.find("+one"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("later edit"), std::string::npos) << lines;
}

TEST_F(ChatDiffGitTest, FullOnAStagedFileShowsOnlyTheStagedLines) {
  sandbox.write("a.c", "zero\nstaged\n");
  sandbox.git({"add", "a.c"});
  sandbox.write("a.c", "zero\nstaged\nunstaged\n");
  const std::string patch = sandbox.git({"diff", "--cached"});

  const std::string lines = fullDiffLines(patch, std::nullopt, true);
  EXPECT_NE(lines.find("+staged"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("unstaged"), std::string::npos) << lines;

  // The working tree's page asks for both together.
  const std::string working = fullDiffLines(sandbox.git({"diff"}), std::nullopt, false);
  EXPECT_NE(working.find("+unstaged"), std::string::npos) << working;
}

TEST_F(ChatDiffGitTest, FullOnACommitsPageShowsThatCommitsChange) {
  sandbox.write("a.c", "zero\none\n");
  const std::string commit = sandbox.commitAll("second");
  sandbox.write("a.c", "zero\none\nlater edit\n");

  GitOperationRequest operation{.action = GitOperationRequest::Action::diff};
  operation.commitID = commit;
  auto page = GitPatchPage::create(loop, client, *client->scope, operation, "second");
  page->appear();
  awaitChange(page->onChange, [&] { return page->patch() || page->failure(); });
  ASSERT_FALSE(page->failure()) << *page->failure();
  ASSERT_NE(page->patch()->find("+one"), std::string::npos) << *page->patch();

  const auto viewer = page->viewer();
  viewer->loadFullDiff("a.c");
  awaitChange(viewer->onChange, [&] { return !viewer->loadingFilePath(); });
  EXPECT_FALSE(viewer->actionNotice()) << *viewer->actionNotice();
  std::string lines;
  for (const auto& line : viewer->state().cards.at(0).section->lines)
    lines += line.prefixSymbol + line.content + "\n";
  EXPECT_NE(lines.find("+one"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("later edit"), std::string::npos) << lines;
  page->disappear();
}

}  // namespace
}  // namespace hx
