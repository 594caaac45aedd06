// The model settings sheet over the real chat client on the manual loop, the
// computer played by hand: the packets the sheet's load and save make, the
// computer's configuration changes the sheet follows or holds off, and the
// client's expiry of an unanswered load.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/chatviews/codex_model_settings_view.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

CodexModelConfigSummary hostConfig(std::string model, std::string version) {
  return {.selectedModel = std::move(model),
          .selectedEffort = "medium",
          .availableModels = {{.id = "gpt",
                               .displayName = "GPT",
                               .efforts = {"low", "medium", "high"},
                               .defaultEffort = "medium"},
                              {.id = "o3", .displayName = "o3", .efforts = {"medium", "high"}}},
          .access = CodexAccessConfig{.selected = "workspace-write",
                                      .approval = "on-request",
                                      .profiles = {{.id = "read-only", .allowed = true},
                                                   {.id = "workspace-write", .allowed = true}},
                                      .approvals = {"on-request", "never"}},
          .version = std::move(version)};
}

class CodexModelSettingsClientTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    views = std::make_shared<ProjectChatViewClient>(client);
    client->onChange = [this] { views->clientChanged(); };
    goOnline();
    client->supportsWorkspaceTools.set(true);
    shown = savedRoom("p", "T", {}, true);
  }
  void TearDown() override {
    sheet.reset();
    ChatDispatchTest::TearDown();
  }

  void open() {
    sheet = CodexModelSettingsView::create(loop, views);
    sheet->dismiss = [this] { ++dismissed; };
    sheet->appear();
    loop.runUntilIdle();
  }
  // The computer answers the newest request.
  void answer(const CodexModelConfigSummary& config) {
    ASSERT_FALSE(sent.empty());
    ChatPacket result{.kind = "modelConfigResult", .request = sent.back().request};
    result.modelConfig = config;
    client->handlePacket(result);
    loop.runUntilIdle();
  }
  // The computer tells of a change of its configuration.
  void hostChanges(const CodexModelConfigSummary& config, std::int64_t revision) {
    ChatPacket changed{.kind = "modelConfigChanged"};
    changed.modelConfig = config;
    changed.configRevision = revision;
    client->handlePacket(changed);
    loop.runUntilIdle();
  }

  std::shared_ptr<ProjectChatViewClient> views;
  std::shared_ptr<CodexModelSettingsView> sheet;
  CachedChatRoom shown;
  int dismissed = 0;
};

TEST_F(CodexModelSettingsClientTest, TheSheetFollowsTheHostOnlyWhereItMay) {
  open();
  ASSERT_EQ(sentKinds(), std::vector<std::string>{"modelConfigRead"});
  // While the load waits.
  hostChanges(hostConfig("o3", "v1"), 1);
  EXPECT_NE(sheet->config(), hostConfig("o3", "v1"));
  answer(hostConfig("gpt", "v2"));
  EXPECT_FALSE(sheet->busy());
  EXPECT_EQ(sheet->model(), "gpt");
  // The same configuration again, over an edit.
  sheet->chooseScope(false);
  sheet->chooseApproval("never");
  hostChanges(hostConfig("gpt", "v2"), 3);
  EXPECT_FALSE(sheet->conflict());
  // A new one over the edit.
  hostChanges(hostConfig("o3", "v3"), 4);
  EXPECT_TRUE(sheet->conflict());
  EXPECT_EQ(sheet->approval(), "never");
  EXPECT_FALSE(sheet->form().saveEnabled);
  sheet->reload();
  EXPECT_FALSE(sheet->conflict());
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_EQ(sheet->approval(), "on-request");
  // Without edits the form follows.
  hostChanges(hostConfig("gpt", "v4"), 5);
  EXPECT_FALSE(sheet->conflict());
  EXPECT_EQ(sheet->model(), "gpt");
}

TEST_F(CodexModelSettingsClientTest, AnUnansweredLoadEndsAfterTwentySeconds) {
  open();
  loop.advance(Seconds(19.9));
  EXPECT_TRUE(sheet->busy());
  loop.advance(Seconds(0.1));
  EXPECT_FALSE(sheet->busy());
  EXPECT_EQ(sheet->errorMessage(), "Reload and try again.");
  sheet->reloadAfterError();
  loop.runUntilIdle();
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"modelConfigRead", "modelConfigRead"}));
  answer(hostConfig("gpt", "v1"));
  EXPECT_EQ(sheet->errorMessage(), std::nullopt);
}

TEST_F(CodexModelSettingsClientTest, AChatsSaveGoesWithItsThreadAndLeavesTheToast) {
  open();
  answer(hostConfig("gpt", "v1"));
  sheet->chooseEffort("high");
  sheet->setPlanMode(true);
  sheet->saveTapped();
  loop.runUntilIdle();
  ASSERT_EQ(sentKinds(), (std::vector<std::string>{"modelConfigRead", "modelConfigSet"}));
  const ChatPacket& set = sent.back();
  EXPECT_EQ(set.room, shown.id);
  EXPECT_EQ(set.project, "p");
  EXPECT_EQ(set.thread, "T");
  EXPECT_EQ(set.modelID, std::nullopt);
  EXPECT_EQ(set.configEdit, (CodexConfigEdit{.model = "gpt",
                                             .effort = "high",
                                             .access = "workspace-write",
                                             .approval = "on-request",
                                             .collaborationMode = "plan",
                                             .threadScoped = true,
                                             .expectedVersion = "v1"}));
  answer(hostConfig("gpt", "v2"));
  EXPECT_EQ(client->toast.get(), "Updated");
  EXPECT_EQ(dismissed, 1);
}

TEST_F(CodexModelSettingsClientTest, OfflineTheSheetAsksNothing) {
  client->modelConfig.set(hostConfig("o3", "cached"));
  client->ready.set(false);
  open();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(sheet->busy());
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_TRUE(sheet->form().offline);
}

}  // namespace
}  // namespace hx::test
