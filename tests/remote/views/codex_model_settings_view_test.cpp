// The model settings sheet on a manual loop with the client played by hand:
// the form it describes, what Save asks of the client and the toast it
// leaves, the full-access confirmation, configurations that change under the
// form, and the load.

#include "remote/chatviews/codex_model_settings_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using SheetForm = CodexModelSettingsForm;
using SettingsSheet = CodexModelSettingsView;

CodexModelOption option(std::string id, std::vector<std::string> efforts,
                        std::string defaultEffort = "") {
  return {.id = id,
          .displayName = id + " model",
          .efforts = std::move(efforts),
          .defaultEffort = std::move(defaultEffort)};
}

// A computer with three models, the built-in access modes (one not allowed)
// and three approval policies.
CodexModelConfigSummary macConfig() {
  return {.selectedModel = "gpt",
          .selectedEffort = "medium",
          .availableModels = {option("gpt", {"low", "medium", "high"}, "medium"),
                              option("o3", {"low", "high"}), option("mini", {})},
          .access = CodexAccessConfig{.selected = "workspace-write",
                                      .approval = "on-request",
                                      .profiles = {{.id = "read-only", .allowed = true},
                                                   {.id = "workspace-write",
                                                    .description = "Edits inside the project.",
                                                    .allowed = true},
                                                   {.id = "danger-full-access", .allowed = true},
                                                   {.id = "locked", .allowed = false}},
                                      .approvals = {"on-request", "untrusted", "never"}},
          .version = "v1"};
}

std::vector<std::string> texts(const CodexSettingsPicker& picker) {
  std::vector<std::string> all;
  for (const auto& row : picker.rows) all.push_back(row.text);
  return all;
}

class CodexModelSettingsViewTest : public ::testing::Test {
 protected:
  CodexModelSettingsViewTest() {
    client->config = macConfig();
    client->selectedRoom = room;
  }
  ~CodexModelSettingsViewTest() override {
    sheet.reset();
    loop.runUntilIdle();
  }

  // Shows the sheet; its load's request is answered with `answer`, or left
  // waiting without one.
  void show(std::optional<CodexModelConfigSummary> answer = macConfig()) {
    sheet = SettingsSheet::create(loop, client);
    sheet->dismiss = [this] { ++dismissed; };
    sheet->appear();
    loop.runUntilIdle();
    if (answer && !client->configCalls.empty()) answerRequest(0, *answer);
  }
  void answerRequest(std::size_t index, const CodexModelConfigSummary& summary) {
    client->answerConfig(index, summary);
    loop.runUntilIdle();
  }
  void failRequest(std::size_t index, const std::string& text) {
    client->failConfig(index, text);
    loop.runUntilIdle();
  }
  // The computer's configuration moves on while the sheet is open.
  void macChanges(const CodexModelConfigSummary& summary) {
    client->config = summary;
    client->announce();
    loop.runUntilIdle();
  }
  void liveChat(ChatThreadLiveSettings settings) {
    client->liveSettings[room] = std::move(settings);
  }
  void save() {
    sheet->saveTapped();
    loop.runUntilIdle();
  }
  SheetForm form() const { return sheet->form(); }
  const SheetForm::Sections& sections() const {
    static const SheetForm::Sections none;
    const auto& shown = shownForm_ = form();
    return shown.sections ? *shown.sections : none;
  }

  ManualEventLoop loop;
  Uuid room = Uuid::random();
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<SettingsSheet> sheet;
  int dismissed = 0;

 private:
  mutable SheetForm shownForm_;
};

TEST_F(CodexModelSettingsViewTest, WithoutAChatOrWorkspaceToolsTheSheetIsForTheWholeMac) {
  struct Case {
    const char* name;
    bool room;
    bool tools;
    bool liveStream;
    bool thread;
  };
  // Live stream alone gives no thread scope: the edit a chat's save carries
  // would be refused without workspace tools.
  for (const Case& c : {Case{"no chat", false, true, true, false},
                        Case{"no workspace tools", true, false, false, false},
                        Case{"live stream alone", true, false, true, false},
                        Case{"chat with tools", true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    client->selectedRoom = c.room ? std::optional(room) : std::nullopt;
    client->offersWorkspaceTools = c.tools;
    client->liveStream = c.liveStream;
    client->configCalls.clear();
    show();
    EXPECT_TRUE(sheet->scopeToThread() == c.thread);
    EXPECT_EQ(form().scopeToThread.has_value(), c.thread);
    EXPECT_EQ(sections().summary.header, c.thread ? "This chat" : "All chats");
    EXPECT_EQ(sections().modelFooter, c.thread ? "Applies to this chat." : "Saves for all chats.");
    EXPECT_EQ(sections().planMode.has_value(), c.thread);
    EXPECT_EQ(sections().access.has_value(), c.tools) << "no Access section without tools";
  }
}

TEST_F(CodexModelSettingsViewTest, AModelNotListedIsTheFirstRowAndHidesTheEffortPicker) {
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    bool listsModels;
    std::vector<std::string> rows;
  };
  for (const Case& c :
       {Case{"unlisted", "custom", true, {"custom", "gpt model", "o3 model", "mini model"}},
        Case{"none at all", std::nullopt, false, {"Choose model"}}}) {
    SCOPED_TRACE(c.name);
    CodexModelConfigSummary config = macConfig();
    config.selectedModel = c.selected;
    if (!c.listsModels) config.availableModels.clear();
    client->configCalls.clear();
    show(config);
    EXPECT_EQ(texts(sections().model), c.rows);
    EXPECT_EQ(sections().model.rows.front().tag, c.selected.value_or(""));
    EXPECT_EQ(sections().model.chosen, 0u);
    EXPECT_FALSE(sections().effort.has_value());
    EXPECT_FALSE(form().saveEnabled) << "nothing changed yet";
    sheet->chooseApproval("never");
    EXPECT_TRUE(form().saveEnabled);
  }
}

TEST_F(CodexModelSettingsViewTest, AFirstFillKeepsAnEffortItsModelLacksUntilOneIsPicked) {
  liveChat({.model = "gpt", .effort = "xhigh"});
  show();
  EXPECT_EQ(sheet->effort(), "xhigh");
  ASSERT_TRUE(sections().effort.has_value());
  EXPECT_EQ(texts(*sections().effort),
            (std::vector<std::string>{CodexModelOption::effortLabel("low"),
                                      CodexModelOption::effortLabel("medium"),
                                      CodexModelOption::effortLabel("high")}));
  EXPECT_EQ(sections().effort->chosen, std::nullopt);
  EXPECT_EQ(sheet->supportedEffort(), std::nullopt);
  sheet->setPlanMode(true);
  EXPECT_TRUE(sheet->hasChanges());
  EXPECT_FALSE(form().saveEnabled) << "no offered effort is chosen";
  sheet->chooseEffort("high");
  EXPECT_EQ(sections().effort->chosen, 2u);
  EXPECT_TRUE(form().saveEnabled);
}

TEST_F(CodexModelSettingsViewTest, ChoosingAModelWithoutTheCurrentEffortTakesItsDefault) {
  CodexModelConfigSummary config = macConfig();
  config.availableModels.push_back(option("nano", {"minimal", "low"}, "low"));
  struct Case {
    std::string from;
    std::string effort;
    std::string to;
    std::string expected;
  };
  for (const Case& c : {Case{"gpt", "medium", "nano", "low"}, Case{"gpt", "medium", "o3", "low"},
                        Case{"o3", "high", "gpt", "high"}, Case{"gpt", "medium", "mini", ""}}) {
    SCOPED_TRACE(c.from + " " + c.effort + " -> " + c.to);
    client->configCalls.clear();
    config.selectedModel = c.from;
    config.selectedEffort = c.effort;
    show(config);
    ASSERT_EQ(sheet->effort(), c.effort);
    sheet->chooseModel(c.to);
    EXPECT_EQ(sheet->model(), c.to);
    EXPECT_EQ(sheet->effort(), c.expected);
  }
}

TEST_F(CodexModelSettingsViewTest, ADisallowedProfileIsListedButCannotBeChosen) {
  show();
  ASSERT_TRUE(sections().access.has_value());
  const CodexSettingsPicker access = sections().access->access;
  EXPECT_EQ(texts(access),
            (std::vector<std::string>{"Read only", "Workspace", "Full access", "locked"}));
  EXPECT_FALSE(access.rows[3].enabled);
  EXPECT_EQ(access.chosen, 1u);
  EXPECT_EQ(sections().access->description, "Edits inside the project.");
  sheet->chooseAccess("locked");
  EXPECT_EQ(sheet->access(), "workspace-write");
  sheet->chooseAccess("read-only");
  EXPECT_EQ(sheet->access(), "read-only");
  EXPECT_EQ(sections().access->description, std::nullopt);
  EXPECT_EQ(texts(sections().access->approvals),
            (std::vector<std::string>{"Ask", "Ask when needed", "Never"}));
}

TEST_F(CodexModelSettingsViewTest, ValuesNotOfferedGetAFirstRowOfTheMacsOwn) {
  CodexModelConfigSummary config = macConfig();
  config.access->selected = "custom-profile";
  config.access->approval = "granular";
  show(config);
  const SheetForm::Access access = *sections().access;
  EXPECT_EQ(access.access.rows.front(),
            (CodexSettingsPickerRow{.text = "custom-profile", .tag = "custom-profile"}));
  EXPECT_EQ(access.access.chosen, 0u);
  EXPECT_EQ(access.approvals.rows.front(),
            (CodexSettingsPickerRow{.text = "Custom", .tag = "granular"}));
  EXPECT_EQ(access.approvals.chosen, 0u);
}

TEST_F(CodexModelSettingsViewTest, APlanModeLeftOverInGlobalScopeIsNoChange) {
  liveChat({.model = "gpt",
            .effort = "medium",
            .approvalPolicy = "on-request",
            .sandboxMode = "workspace-write",
            .collaborationMode = "plan"});
  show();
  EXPECT_TRUE(sheet->planMode());
  EXPECT_FALSE(sheet->hasChanges());
  sheet->setPlanMode(false);
  EXPECT_TRUE(sheet->hasChanges());
  // The chat is left: the sheet is in global scope, where plan mode is not
  // compared (and its toggle is hidden).
  client->selectedRoom.reset();
  client->announce();
  EXPECT_FALSE(sheet->threadScope());
  EXPECT_FALSE(sheet->hasChanges());
  EXPECT_FALSE(sections().planMode.has_value());
}

TEST_F(CodexModelSettingsViewTest, TheSummaryShowsWhatIsInEffectNotTheForm) {
  struct Case {
    const char* name;
    std::optional<ChatThreadLiveSettings> live;
    std::string text;
    std::optional<std::string> folder;
  };
  const std::string macLabel = macConfig().detailedLabel();
  for (const Case& c :
       {Case{"live model", ChatThreadLiveSettings{.model = "gpt", .effort = "high", .cwd = "/p"},
             "gpt · " + CodexModelOption::shortEffortLabel("high"), "/p"},
        Case{"live model without effort", ChatThreadLiveSettings{.model = "gpt", .cwd = ""},
             "gpt · Default", std::nullopt},
        Case{"live model empty", ChatThreadLiveSettings{.model = "", .cwd = "/p"}, macLabel,
             std::nullopt},
        Case{"no live settings", std::nullopt, macLabel, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    client->liveSettings.clear();
    if (c.live) liveChat(*c.live);
    client->configCalls.clear();
    show();
    EXPECT_EQ(sections().summary.text, c.text);
    EXPECT_EQ(sections().summary.folder, c.folder);
    EXPECT_EQ(sections().summary.access, "Workspace · Ask");
    sheet->chooseModel("o3");
    sheet->chooseAccess("read-only");
    EXPECT_EQ(sections().summary.text, c.text) << "edits leave the summary";
    EXPECT_EQ(sections().summary.access, "Workspace · Ask");
  }
}

TEST_F(CodexModelSettingsViewTest, AGlobalSaveWithToolsSendsAnEditOfWhatChanged) {
  CodexModelConfigSummary noEffort = macConfig();
  noEffort.selectedModel = "mini";
  noEffort.selectedEffort = std::nullopt;
  struct Case {
    const char* name;
    CodexModelConfigSummary loaded;
    std::function<void(SettingsSheet&)> edit;
    CodexConfigEdit sent;
  };
  const std::vector<Case> cases = {
      {"approval alone",
       macConfig(),
       [](SettingsSheet& v) { v.chooseApproval("never"); },
       {.approval = "never", .expectedVersion = "v1"}},
      {"access alone",
       macConfig(),
       [](SettingsSheet& v) { v.chooseAccess("read-only"); },
       {.access = "read-only", .expectedVersion = "v1"}},
      {"effort",
       macConfig(),
       [](SettingsSheet& v) { v.chooseEffort("high"); },
       {.effort = "high", .expectedVersion = "v1"}},
      {"model, with the effort it takes",
       macConfig(),
       [](SettingsSheet& v) { v.chooseModel("o3"); },
       {.model = "o3", .effort = "low", .expectedVersion = "v1"}},
      // Nothing effective was loaded to compare the effort with.
      {"approval without an effective effort",
       noEffort,
       [](SettingsSheet& v) { v.chooseApproval("never"); },
       {.effort = std::nullopt, .approval = "never", .expectedVersion = "v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->selectedRoom.reset();
    client->configCalls.clear();
    dismissed = 0;
    show(c.loaded);
    c.edit(*sheet);
    ASSERT_TRUE(form().saveEnabled);
    save();
    ASSERT_EQ(client->configCalls.size(), 2u);
    const auto& request = client->configCalls[1];
    EXPECT_EQ(request.model, std::nullopt);
    EXPECT_EQ(request.effort, std::nullopt);
    EXPECT_EQ(request.edit, c.sent);
    EXPECT_TRUE(sheet->busy());
    EXPECT_FALSE(form().saveEnabled);
    EXPECT_FALSE(form().rowsEnabled);
  }
}

TEST_F(CodexModelSettingsViewTest, SavesSendTheirScopesRequestAndLeaveAToast) {
  CodexModelConfigSummary after = macConfig();
  after.selectedModel = "o3";
  after.selectedEffort = "high";
  struct Case {
    const char* name;
    bool tools;
    bool room;
    bool plan;
    SettingsSheet::SaveRequest sent;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"global without tools",
       false,
       true,
       false,
       {.model = "o3", .effort = "low"},
       "Saved · " + after.compactLabel()},
      {"global with tools",
       true,
       false,
       false,
       {.edit = CodexConfigEdit{.model = "o3", .effort = "low", .expectedVersion = "v1"}},
       "Saved · " + after.compactLabel()},
      {"this chat in plan mode",
       true,
       true,
       true,
       {.edit = CodexConfigEdit{.model = "o3",
                                .effort = "low",
                                .access = "workspace-write",
                                .approval = "on-request",
                                .collaborationMode = "plan",
                                .threadScoped = true,
                                .expectedVersion = "v1"}},
       "Updated"},
      {"this chat",
       true,
       true,
       false,
       {.edit = CodexConfigEdit{.model = "o3",
                                .effort = "low",
                                .access = "workspace-write",
                                .approval = "on-request",
                                .collaborationMode = "default",
                                .threadScoped = true,
                                .expectedVersion = "v1"}},
       "Updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->offersWorkspaceTools = c.tools;
    client->selectedRoom = c.room ? std::optional(room) : std::nullopt;
    client->configCalls.clear();
    client->toastText.reset();
    dismissed = 0;
    show();
    sheet->chooseModel("o3");
    if (c.plan) sheet->setPlanMode(true);
    save();
    ASSERT_EQ(client->configCalls.size(), 2u);
    const auto& request = client->configCalls[1];
    EXPECT_EQ((SettingsSheet::SaveRequest{request.model, request.effort, request.edit}), c.sent);
    EXPECT_EQ(dismissed, 0);
    answerRequest(1, after);
    EXPECT_EQ(client->toastText, c.toast);
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(sheet->busy());
    EXPECT_EQ(sheet->model(), "o3") << "the reply is not applied to the form";
    EXPECT_EQ(sheet->effort(), "low");
  }
}

TEST_F(CodexModelSettingsViewTest, FullAccessIsAskedForOnlyWhenItIsNew) {
  CodexModelConfigSummary fullMac = macConfig();
  fullMac.access->selected = "danger-full-access";
  fullMac.access->profiles.push_back({.id = ":danger-full-access", .allowed = true});
  struct Case {
    const char* name;
    bool room;
    std::optional<ChatThreadLiveSettings> live;
    std::string access;
    bool asks;
  };
  for (const Case& c : {
           Case{"already the Mac's", false, std::nullopt, "danger-full-access", false},
           Case{"the named profile over the sandbox", false, std::nullopt, ":danger-full-access",
                true},
           // The chat is sandboxed although the Mac's default is full access.
           Case{"a sandboxed chat", true,
                ChatThreadLiveSettings{.model = "gpt", .sandboxMode = "workspace-write"},
                "danger-full-access", true},
           Case{"a chat that has it", true,
                ChatThreadLiveSettings{.model = "gpt", .sandboxMode = "danger-full-access"},
                "danger-full-access", false},
       }) {
    SCOPED_TRACE(c.name);
    client->selectedRoom = c.room ? std::optional(room) : std::nullopt;
    client->liveSettings.clear();
    if (c.live) liveChat(*c.live);
    client->configCalls.clear();
    show(fullMac);
    sheet->chooseAccess(c.access);
    sheet->chooseApproval("never");
    ASSERT_TRUE(form().saveEnabled);
    save();
    EXPECT_EQ(form().confirmFullAccess, c.asks);
    EXPECT_EQ(client->configCalls.size(), c.asks ? 1u : 2u);
    if (!c.asks) continue;
    sheet->answerFullAccess(false);
    loop.runUntilIdle();
    EXPECT_FALSE(form().confirmFullAccess);
    EXPECT_EQ(client->configCalls.size(), 1u) << "cancelling saves nothing";
    EXPECT_EQ(sheet->access(), c.access);
    EXPECT_FALSE(sheet->busy());
    save();
    sheet->answerFullAccess(true);
    loop.runUntilIdle();
    ASSERT_EQ(client->configCalls.size(), 2u);
    ASSERT_TRUE(client->configCalls[1].edit);
    EXPECT_EQ(client->configCalls[1].edit->access, c.access);
  }
}

TEST_F(CodexModelSettingsViewTest, ANewConfigurationOverEditsRaisesTheConflict) {
  show();
  CodexModelConfigSummary moved = macConfig();
  moved.selectedModel = "o3";
  moved.selectedEffort = "high";
  moved.version = "v2";
  sheet->chooseApproval("never");
  macChanges(moved);
  EXPECT_TRUE(form().conflict);
  EXPECT_FALSE(form().saveEnabled);
  EXPECT_EQ(sheet->approval(), "never") << "the edits are kept";
  EXPECT_EQ(sheet->model(), "gpt");
  sheet->reload();
  EXPECT_FALSE(form().conflict);
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_EQ(sheet->effort(), "high");
  EXPECT_EQ(sheet->approval(), "on-request");
  EXPECT_EQ(sheet->config(), moved);
}

TEST_F(CodexModelSettingsViewTest, WithoutEditsTheFormFollowsTheMac) {
  show();
  CodexModelConfigSummary moved = macConfig();
  moved.selectedModel = "o3";
  moved.selectedEffort = "high";
  macChanges(moved);
  EXPECT_FALSE(form().conflict);
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_EQ(sheet->config(), moved);
}

TEST_F(CodexModelSettingsViewTest, ANewConfigurationIsIgnoredWhileBusyOrWhenEqual) {
  CodexModelConfigSummary moved = macConfig();
  moved.version = "v2";
  // While the load waits.
  show(std::nullopt);
  ASSERT_TRUE(sheet->busy());
  macChanges(moved);
  EXPECT_EQ(sheet->config(), macConfig());
  failRequest(0, "Codex refused.");
  // Back to what the form was filled from: the form is left as it is, its
  // error included.
  macChanges(macConfig());
  EXPECT_EQ(form().error, "Codex refused.");
  // While a save waits, over edits.
  sheet->chooseApproval("never");
  save();
  ASSERT_TRUE(sheet->busy());
  macChanges(moved);
  EXPECT_FALSE(form().conflict);
  EXPECT_EQ(sheet->config(), macConfig());
}

TEST_F(CodexModelSettingsViewTest, AFailedSaveShowsTheConflictOnlyWhenTheMacMoved) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "unchanged");
    client->configCalls.clear();
    show();
    sheet->chooseApproval("never");
    save();
    if (moved) {
      CodexModelConfigSummary other = macConfig();
      other.version = "v2";
      client->config = other;
    }
    failRequest(1, "Codex refused.");
    EXPECT_EQ(form().error, "Codex refused.");
    EXPECT_EQ(form().conflict, moved);
    EXPECT_FALSE(sheet->busy());
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(sheet->approval(), "never") << "the edits are kept";
  }
}

TEST_F(CodexModelSettingsViewTest, OfflineTheCachedValuesShowWithoutARequest) {
  client->isReady = false;
  show();
  EXPECT_TRUE(client->configCalls.empty());
  EXPECT_TRUE(form().offline);
  EXPECT_FALSE(sheet->busy());
  EXPECT_FALSE(form().progress);
  EXPECT_EQ(sheet->model(), "gpt");
  sheet->chooseApproval("never");
  EXPECT_TRUE(sheet->hasChanges());
  EXPECT_FALSE(form().saveEnabled);
}

TEST_F(CodexModelSettingsViewTest, ALoadShowsWhatWentWrongWithReload) {
  CodexModelConfigSummary empty = macConfig();
  empty.availableModels.clear();
  show(empty);
  EXPECT_EQ(form().error, "No models available.");
  EXPECT_TRUE(form().sections.has_value()) << "the form is filled from the reply";
  EXPECT_FALSE(sheet->busy());

  sheet->chooseScope(false);
  EXPECT_FALSE(sheet->scopeToThread());
  sheet->reloadAfterError();
  loop.runUntilIdle();
  EXPECT_TRUE(sheet->scopeToThread()) << "a load opens on this chat";
  EXPECT_TRUE(sheet->busy());
  EXPECT_TRUE(form().progress);
  EXPECT_FALSE(form().rowsEnabled);
  ASSERT_EQ(client->configCalls.size(), 2u);
  failRequest(1, "Reload and try again.");
  EXPECT_EQ(form().error, "Reload and try again.");
  EXPECT_FALSE(sheet->busy());
  sheet->reloadAfterError();
  loop.runUntilIdle();
  answerRequest(2, macConfig());
  EXPECT_EQ(form().error, std::nullopt);
}

TEST_F(CodexModelSettingsViewTest, AFailedReadingNeverSaysSettingsWereNotSaved) {
  struct Case {
    const char* name;
    std::string answer;
    std::string shown;
  };
  const Case cases[] = {
      {"a computer without Codex", "Couldn't save settings. Codex CLI not found on the computer.",
       "Codex is not installed on the computer. Install the Codex command-line tool so that \"codex\" is on "
       "your PATH."},
      {"another reason of the computer's", "Couldn't save settings. Saving. Try again.",
       "Couldn't load settings. Saving. Try again."},
      {"the client's own", "Reload and try again.", "Reload and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->configCalls.clear();
    show(std::nullopt);
    ASSERT_EQ(client->configCalls.size(), 1u);
    failRequest(0, c.answer);
    EXPECT_EQ(form().error, c.shown);
  }
}

TEST_F(CodexModelSettingsViewTest, ANewConnectionRestartsTheLoad) {
  show(std::nullopt);
  ASSERT_EQ(client->configCalls.size(), 1u);
  // The client gives up the old connection's request as it reconnects; the
  // load of that connection is cancelled and drops its failure.
  client->failConfig(0, "Reconnect and try again.");
  client->identity = "mac-2";
  client->announce();
  loop.runUntilIdle();
  EXPECT_EQ(form().error, std::nullopt);
  ASSERT_EQ(client->configCalls.size(), 2u);
  EXPECT_TRUE(sheet->busy());
  answerRequest(1, macConfig());
  EXPECT_FALSE(sheet->busy());
  EXPECT_EQ(sheet->config(), macConfig());
  // Nothing else moves it.
  client->announce();
  loop.runUntilIdle();
  EXPECT_EQ(client->configCalls.size(), 2u);
}

TEST_F(CodexModelSettingsViewTest, TheLoadEndsWithTheSheet) {
  CodexModelConfigSummary cached = macConfig();
  cached.version = "cached";
  for (const bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "closed" : "gone");
    client->config = cached;
    client->configCalls.clear();
    dismissed = 0;
    show(std::nullopt);
    if (byClose) {
      sheet->close();
    } else {
      sheet->disappear();
    }
    EXPECT_EQ(dismissed, byClose ? 1 : 0);
    answerRequest(0, macConfig());
    EXPECT_EQ(sheet->config(), cached) << "the answer is dropped";
    EXPECT_TRUE(sheet->busy());
  }
}

TEST_F(CodexModelSettingsViewTest, SwitchingScopeRefillsAndDropsEdits) {
  liveChat({.model = "o3",
            .effort = "high",
            .approvalPolicy = "never",
            .permissionsProfile = ":workspace",
            .collaborationMode = "plan"});
  show();
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_EQ(sheet->access(), ":workspace");
  EXPECT_TRUE(sheet->planMode());
  sheet->chooseEffort("low");
  sheet->chooseScope(false);
  EXPECT_EQ(sheet->model(), "gpt");
  EXPECT_EQ(sheet->effort(), "medium");
  EXPECT_EQ(sheet->approval(), "on-request");
  EXPECT_EQ(sheet->access(), "workspace-write");
  EXPECT_FALSE(sheet->planMode());
  EXPECT_FALSE(sheet->hasChanges());
  sheet->chooseScope(true);
  EXPECT_EQ(sheet->model(), "o3");
  EXPECT_EQ(sheet->effort(), "high") << "the edit is gone";
}

TEST_F(CodexModelSettingsViewTest, ASaveOutlivesTheClosedSheet) {
  show();
  sheet->chooseApproval("never");
  save();
  sheet->close();
  EXPECT_EQ(dismissed, 1);
  std::weak_ptr<SettingsSheet> gone = sheet;
  sheet.reset();
  EXPECT_TRUE(gone.expired());
  answerRequest(1, macConfig());
  EXPECT_EQ(client->toastText, "Updated");
  EXPECT_EQ(dismissed, 1);
}

TEST_F(CodexModelSettingsViewTest, ASaveFinishingAfterCloseTouchesNothingOfTheSheet) {
  show();
  sheet->chooseApproval("never");
  save();
  sheet->close();
  failRequest(1, "Codex refused.");
  EXPECT_EQ(form().error, std::nullopt);
  EXPECT_TRUE(sheet->busy());
  EXPECT_EQ(dismissed, 1);
}

}  // namespace
}  // namespace hx
