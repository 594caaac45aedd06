// The composer's controls on the views' client played by hand: the chips,
// their menus, the full-access confirmation and the context gauge.

#include "remote/chatviews/chat_composer_controls_bar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Item = ChatComposerMenuItem;

class ChatComposerControlsBarTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatComposerControlsBar> make(bool withSettings = true) {
    return ChatComposerControlsBar::create(
        {.chat = client,
         .onOpenModelSettings = withSettings ? std::function<void()>([this] { ++settingsOpened; })
                                             : std::function<void()>(),
         .numbers = ChatNumberFormat("en_US")});
  }
  ChatComposerControlsState state() const { return bar->state(ColorScheme::light); }
  static std::vector<std::string> texts(const std::vector<Item>& menu) {
    std::vector<std::string> all;
    for (const Item& item : menu) all.push_back(item.kind == Item::Kind::divider ? "—" : item.text);
    return all;
  }
  static Item rowNamed(const std::vector<Item>& menu, const std::string& text) {
    for (const Item& item : menu)
      if (item.text == text) return item;
    ADD_FAILURE() << "no row " << text;
    return {};
  }
  void tokens(std::optional<std::int64_t> used, std::optional<std::int64_t> window) {
    client->liveSettings[room].contextTokensUsed = used;
    client->liveSettings[room].modelContextWindow = window;
  }

  Uuid room = Uuid::random();
  std::shared_ptr<test::FakeChatViewClient> client = [this] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->selectedRoom = room;
    return fake;
  }();
  int settingsOpened = 0;
  std::shared_ptr<ChatComposerControlsBar> bar = make();
};

const ViewColor orange = roleColor(ColorRole::orange, ColorScheme::light);
const ViewColor secondary = roleColor(ColorRole::secondary, ColorScheme::light);

TEST_F(ChatComposerControlsBarTest, TheAccessChipAndMenuFollowTheEffectiveSettings) {
  struct Case {
    std::optional<std::string> access;
    std::optional<std::string> policy;
    std::string title;
    ViewColor foreground;
    std::vector<std::string> checked;
  };
  for (const Case& c : {
           Case{
               "workspace-write", "on-request", "Workspace · Ask", secondary, {"Workspace", "Ask"}},
           Case{"danger-full-access",
                "never",
                codexSettingLabel("danger-full-access") + " · " + codexSettingLabel("never"),
                orange,
                {codexSettingLabel("danger-full-access"), codexSettingLabel("never")}},
           Case{":danger-full-access",
                "on-request",
                codexSettingLabel(":danger-full-access") + " · Ask",
                orange,
                {"Ask"}},
       }) {
    SCOPED_TRACE(c.title);
    client->access = c.access;
    client->approvalPolicy = c.policy;
    const ChatComposerChip chip = state().access;
    EXPECT_EQ(chip.title, c.title);
    EXPECT_EQ(chip.foreground, c.foreground);
    std::vector<std::string> checked;
    for (const Item& item : chip.menu)
      if (item.checked) checked.push_back(item.text);
    EXPECT_EQ(checked, c.checked);
  }
  EXPECT_EQ(
      texts(state().access.menu),
      (std::vector<std::string>{"Access", codexSettingLabel("read-only"), "Workspace",
                                codexSettingLabel("danger-full-access"), "Approval Policy", "Ask",
                                codexSettingLabel("untrusted"), codexSettingLabel("never"), "—",
                                "Configure Global & Chat Defaults…"}));
  EXPECT_FALSE(state().access.menu[0].enabled) << "headers are disabled entries";
}

TEST_F(ChatComposerControlsBarTest, FullAccessIsAskedForFirstAndSendsItsCanonicalId) {
  CodexModelConfigSummary config;
  config.access = CodexAccessConfig{.profiles = {{.id = "read-only", .allowed = true},
                                                 {.id = ":danger-full-access", .allowed = true},
                                                 {.id = "locked", .allowed = false}}};
  client->config = config;
  bar->choose(rowNamed(state().access.menu, codexSettingLabel(":danger-full-access")));
  EXPECT_TRUE(state().confirmingFullAccess);
  EXPECT_TRUE(client->edits.empty());
  bar->answerFullAccess(true);
  EXPECT_FALSE(state().confirmingFullAccess);
  EXPECT_EQ(client->edits, (std::vector<std::string>{"setAccess danger-full-access"}));
  bar->choose(rowNamed(state().access.menu, codexSettingLabel(":danger-full-access")));
  bar->answerFullAccess(false);
  EXPECT_FALSE(state().confirmingFullAccess);
  bar->choose(rowNamed(state().access.menu, codexSettingLabel("read-only")));
  const Item locked = rowNamed(state().access.menu, codexSettingLabel("locked"));
  EXPECT_FALSE(locked.enabled);
  bar->choose(locked);
  bar->choose(rowNamed(state().access.menu, "Ask"));
  EXPECT_EQ(client->edits,
            (std::vector<std::string>{"setAccess danger-full-access", "setAccess read-only",
                                      "setApprovalPolicy on-request"}));
}

TEST_F(ChatComposerControlsBarTest, TheModelAndEffortMenus) {
  EXPECT_EQ(texts(state().model.menu), std::vector<std::string>{"All Model Settings…"});
  bar = make(false);
  EXPECT_TRUE(state().model.menu.empty());
  EXPECT_EQ(texts(state().access.menu).back(), codexSettingLabel("never"));

  bar = make();
  CodexModelConfigSummary config;
  config.availableModels = {{.id = "gpt-a", .displayName = "GPT A · fast"},
                            {.id = "gpt-b", .displayName = "GPT B"}};
  client->config = config;
  client->modelID = "gpt-b";
  client->modelLabel = "GPT B";
  client->efforts = {"minimal", "high"};
  client->effort = "high";
  const auto shown = state();
  EXPECT_EQ(shown.model.title, "GPT B");
  EXPECT_EQ(texts(shown.model.menu),
            (std::vector<std::string>{"GPT A · fast", "GPT B", "—", "All Model Settings…"}));
  EXPECT_FALSE(shown.model.menu[0].checked);
  EXPECT_TRUE(shown.model.menu[1].checked);
  EXPECT_EQ(shown.effort.title, CodexModelOption::shortEffortLabel("high"));
  EXPECT_EQ(texts(shown.effort.menu),
            (std::vector<std::string>{CodexModelOption::effortLabel("minimal"),
                                      CodexModelOption::effortLabel("high")}));
  EXPECT_TRUE(shown.effort.menu[1].checked);
  bar->choose(shown.model.menu[0]);
  bar->choose(shown.effort.menu[0]);
  bar->choose(shown.model.menu[3]);
  EXPECT_EQ(client->edits, (std::vector<std::string>{"selectModel gpt-a", "setEffort minimal"}));
  EXPECT_EQ(settingsOpened, 1);
}

TEST_F(ChatComposerControlsBarTest, TheGaugeShowsTheContextsFullness) {
  struct Case {
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> window;
    std::optional<std::string> title;
    ViewColor foreground;
    std::string header;
  };
  for (const Case& c : {
           Case{12'345, 272'000, "5% ctx", secondary, "12,345 / 272,000 tokens"},
           Case{1, 1'000'000, "1% ctx", secondary, "1 / 1,000,000 tokens"},
           Case{795, 1'000, "80% ctx", orange, "795 / 1,000 tokens"},
           Case{794, 1'000, "79% ctx", secondary, "794 / 1,000 tokens"},
           Case{2'000, 1'000, "100% ctx", orange, "2,000 / 1,000 tokens"},
           Case{0, 1'000, std::nullopt, secondary, ""},
           Case{10, 0, std::nullopt, secondary, ""},
           Case{std::nullopt, 1'000, std::nullopt, secondary, ""},
       }) {
    SCOPED_TRACE(c.header);
    tokens(c.used, c.window);
    const auto gauge = state().gauge;
    ASSERT_EQ(gauge.has_value(), c.title.has_value());
    if (!gauge) continue;
    EXPECT_EQ(gauge->title, c.title);
    EXPECT_EQ(gauge->foreground, c.foreground);
    EXPECT_EQ(texts(gauge->menu), (std::vector<std::string>{c.header, "Compact Context"}));
  }
  // Another room's counts do not count.
  tokens(1, 10);
  client->selectedRoom = Uuid::random();
  EXPECT_FALSE(state().gauge);
}

TEST_F(ChatComposerControlsBarTest, PlanAndCompactAreSentAndOfflineEverythingWaits) {
  tokens(10, 100);
  client->planMode = true;
  EXPECT_EQ(state().plan.foreground, chatGitBlue);
  EXPECT_EQ(state().plan.fill, chatGitBlue.withOpacity(0.14));
  EXPECT_EQ(state().plan.border, chatGitBlue.withOpacity(0.35));
  EXPECT_FALSE(state().plan.hasMenu);
  bar->pressPlan();
  EXPECT_EQ(client->edits, std::vector<std::string>{"setPlanMode false"});
  client->planMode = false;
  EXPECT_EQ(state().plan.foreground, secondary);
  EXPECT_FALSE(state().plan.border);
  bar->choose(state().gauge->menu[1]);
  ASSERT_EQ(client->slashActions.size(), 1u);
  EXPECT_EQ(client->slashActions[0].command, ChatSlashActionRequest::Command::compact);
  EXPECT_FALSE(client->slashActions[0].argument);
  EXPECT_FALSE(client->slashActions[0].baseBranch);

  client->isReady = false;
  client->access = "workspace-write";
  const auto offline = state();
  for (const ChatComposerChip* chip :
       {&offline.model, &offline.effort, &offline.access, &offline.plan, &*offline.gauge})
    EXPECT_FALSE(chip->enabled) << chip->title;
  EXPECT_EQ(offline.access.title, "Workspace · " + codexSettingLabel(std::nullopt))
      << "the last known values stay";
  bar->pressPlan();
  bar->choose(offline.gauge->menu[1]);
  bar->choose(rowNamed(offline.access.menu, "Ask"));
  EXPECT_EQ(client->edits.size(), 1u);
  EXPECT_EQ(client->slashActions.size(), 1u);
}

}  // namespace
}  // namespace hx
