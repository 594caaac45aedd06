// The git panel on the whole road: two clients, each in a chat of a workspace
// project that is a real repository. While the phone's panel is open, the
// tablet stages a file; the host tells the project's devices "gitChanged",
// and the panel reads the status again on that notice rather than on its
// 5-second poll.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "remote/chatviews/project_chat_view_client.h"
#include "remote/gitviews/chat_git_view.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

class RemoteChatGitPanelRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.write("a.c", "zero\n");
    sandbox.commitAll("first");
    makeCatalogProject(codexHome(), sandbox.repo());
    road = std::make_unique<RemoteChatRoad>(
        loop, RemoteChatRoad::Options{
                  .codexHome = codexHome(),
                  .shellHelper = binaryDir() / "libexec" / "halvix" / "HalvixTerminal"});
    phone = &road->pairClient("Phone");
    ASSERT_TRUE(road->connect(*phone)) << phone->chat->status.get();
    tablet = &road->pairClient("Tablet");
    ASSERT_TRUE(road->connect(*tablet)) << tablet->chat->status.get();
  }
  void TearDown() override {
    if (panel) panel->disappear();
    panel.reset();
    road.reset();
  }

  std::filesystem::path codexHome() const { return temp.path() / "codex"; }
  bool hasCatalog(const RemoteChatRoad::Client& client) const {
    return std::ranges::any_of(client.received, [](const ChatPacket& p) {
      return p.kind == "catalog" && p.choices && !p.choices->empty();
    });
  }
  std::string project(const RemoteChatRoad::Client& client) const {
    for (const ChatPacket& p : client.received) {
      if (p.kind == "catalog" && p.choices && !p.choices->empty()) return p.choices->front().id;
    }
    return {};
  }
  // Runs `task` on the loop until it ends; its outcome, or the failure's text.
  std::optional<GitOperationResult> awaitGit(Task<GitOperationResult> task, std::string& failure) {
    std::optional<GitOperationResult> result;
    bool done = false;
    spawn(loop, "tablet git request", [&, task = std::move(task)]() mutable -> Task<void> {
      try {
        result = co_await std::move(task);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    EXPECT_TRUE(road->waitFor([&] { return done; }));
    return result;
  }

  EventLoop loop;
  TempFolder temp;
  GitSandbox sandbox;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
  RemoteChatRoad::Client* tablet = nullptr;
  std::shared_ptr<ChatGitView> panel;
};

TEST_F(RemoteChatGitPanelRoadTest, AStageFromAnotherDeviceRereadsTheOpenPanelAtOnce) {
  ASSERT_TRUE(road->waitFor([&] { return hasCatalog(*phone) && hasCatalog(*tablet); }));
  // Each device in a chat of its own in the project.
  for (RemoteChatRoad::Client* client : {phone, tablet}) {
    client->chat->window().registerHistoryView(Uuid::random());
    client->chat->opening().openChat(project(*client), std::nullopt, std::nullopt);
    ASSERT_TRUE(client->chat->room.get());
  }
  ASSERT_TRUE(road->waitFor([&] {
    return phone->chat->supportsWorkspaceTools.get() && tablet->chat->supportsWorkspaceTools.get();
  }));
  EXPECT_NE(phone->chat->room.get(), tablet->chat->room.get());

  sandbox.write("a.c", "zero\none\n");
  auto viewClient = std::make_shared<ProjectChatViewClient>(phone->chat);
  const auto roadObserver = phone->chat->onChange;
  phone->chat->onChange = [roadObserver, viewClient] {
    if (roadObserver) roadObserver();
    viewClient->clientChanged();
  };
  const auto scope = viewClient->workspaceScope();
  ASSERT_TRUE(scope);
  panel = ChatGitView::create(loop, {.chat = viewClient, .scope = *scope});
  panel->appear();
  ASSERT_TRUE(road->waitFor([&] { return panel->status().has_value(); }))
      << panel->state().readError.value_or("");
  ASSERT_EQ(panel->status()->files.size(), 1u);
  EXPECT_FALSE(panel->status()->files[0].hasStagedChange());
  const int updatesBefore = viewClient->gitUpdates()[scope->project];

  // The tablet stages the file with the version it read.
  const auto tabletScope = tablet->chat->workspaceScope();
  ASSERT_TRUE(tabletScope);
  std::string failure;
  const auto read = awaitGit(tablet->chat->git().request({}, *tabletScope), failure);
  ASSERT_TRUE(read && read->status) << failure;
  const auto staged =
      awaitGit(tablet->chat->git().request({.action = GitOperationRequest::Action::stage,
                                            .path = "a.c",
                                            .expectedVersion = read->status->version},
                                           *tabletScope),
               failure);
  ASSERT_TRUE(staged) << failure;

  ASSERT_TRUE(road->waitFor([&] {
    return panel->status() && !panel->status()->files.empty() &&
           panel->status()->files[0].hasStagedChange();
  }));
  EXPECT_GT(viewClient->gitUpdates()[scope->project], updatesBefore);
  // The notice restarted the reads: the poll alone moves no token.
  EXPECT_EQ(panel->refreshToken(), 1);
}

}  // namespace
}  // namespace hx::test
