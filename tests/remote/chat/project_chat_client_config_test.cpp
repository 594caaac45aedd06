// The model configuration: the sheet's requests and their one answer, the
// selected chat's settings in effect, and its quick changes with the
// computer's refusal put back.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ModelCaller {
  int resumed = 0;
  std::string outcome;
};

CodexModelOption option(std::string id, std::vector<std::string> efforts,
                        std::string defaultEffort = "") {
  return {.id = id,
          .displayName = id,
          .efforts = std::move(efforts),
          .defaultEffort = std::move(defaultEffort)};
}

class ChatClientConfigTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    goOnline();
    client->supportsWorkspaceTools.set(true);
    shown = savedRoom("p", "T", {}, true);
  }

  void ask(ModelCaller& caller, std::optional<std::string> model = std::nullopt,
           std::optional<std::string> effort = std::nullopt,
           std::optional<CodexConfigEdit> edit = std::nullopt) {
    spawn(loop, "model caller", [this, &caller, model, effort, edit]() -> Task<void> {
      try {
        co_await client->models().request(model, effort, edit);
        caller.outcome = "answered";
      } catch (const ProjectChatClient::ModelRequestError& e) {
        caller.outcome = e.message();
      }
      ++caller.resumed;
    });
    loop.runUntilIdle();
  }

  void live(ChatThreadLiveSettings settings) {
    client->roomSettings.modify([&](auto& all) { all[shown.id] = std::move(settings); });
  }

  ChatPacket result(const Uuid& request) const {
    ChatPacket p = packet("modelConfigResult");
    p.request = request;
    return p;
  }

  CachedChatRoom shown;
};

TEST_F(ChatClientConfigTest, RequestsCarryOnlyWhatTheirArgumentsAsk) {
  struct Case {
    const char* name;
    std::optional<std::string> model, effort;
    std::optional<CodexConfigEdit> edit;
    const char* kind;
    bool scoped;
  };
  const std::vector<Case> cases = {
      {"read", {}, {}, {}, "modelConfigRead", false},
      {"model and effort", "gpt", "high", {}, "modelConfigSet", false},
      {"effort alone", {}, "low", {}, "modelConfigRead", false},
      {"thread-scoped edit",
       {},
       {},
       CodexConfigEdit{.effort = "high", .threadScoped = true},
       "modelConfigSet",
       true},
      {"unscoped edit",
       {},
       {},
       CodexConfigEdit{.effort = "high", .threadScoped = false},
       "modelConfigSet",
       false},
      {"edit without scope", {}, {}, CodexConfigEdit{.effort = "high"}, "modelConfigSet", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    ModelCaller caller;
    ask(caller, c.model, c.effort, c.edit);
    ASSERT_EQ(sent.size(), 1u);
    const ChatPacket& p = sent[0];
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.modelID, c.model);
    EXPECT_EQ(p.reasoningEffort, c.effort);
    EXPECT_EQ(p.configEdit, c.edit);
    EXPECT_EQ(p.configRevision, std::nullopt);
    EXPECT_EQ(p.room, c.scoped ? std::optional(shown.id) : std::nullopt);
    EXPECT_EQ(p.project, c.scoped ? std::optional<std::string>("p") : std::nullopt);
    EXPECT_EQ(p.thread, c.scoped ? std::optional<std::string>("T") : std::nullopt);
    client->handlePacket(result(p.request));
    loop.runUntilIdle();
    EXPECT_EQ(caller.outcome, "The computer did not respond.");
  }
}

TEST_F(ChatClientConfigTest, TheFirstCatalogAsksWhetherTheComputerHasCodexAndItsAnswersTell) {
  const auto reads = [&] {
    return std::ranges::count(sent, std::string("modelConfigRead"), &ChatPacket::kind);
  };
  ChatPacket catalog = packet("catalog");
  catalog.supportsModelConfig = true;
  client->handlePacket(catalog);
  client->handlePacket(catalog);
  loop.runUntilIdle();
  ASSERT_EQ(reads(), 1) << "once per connection";
  const Uuid probe = sent.back().request;
  EXPECT_FALSE(client->codexMissing.get());

  const std::string noCodex = "Couldn't save settings. Codex CLI not found on the computer.";
  ChatPacket refused = result(probe);
  refused.text = noCodex;
  client->handlePacket(refused);
  EXPECT_TRUE(client->codexMissing.get());
  EXPECT_EQ(client->toast.get(), std::nullopt) << "the probe's answer is no one's toast";

  // A reading that works: Codex came.
  ChatPacket read = result(Uuid::random());
  read.modelConfig = CodexModelConfigSummary{.availableModels = {option("gpt", {"low"})}};
  client->handlePacket(read);
  EXPECT_FALSE(client->codexMissing.get());
  // Any refusal since says so again.
  ChatPacket error = packet("error");
  error.text = std::string("Codex CLI not found on the computer.");
  client->handlePacket(error);
  EXPECT_TRUE(client->codexMissing.get());

  // A new connection asks again and knows nothing yet.
  client->connect(std::nullopt);
  EXPECT_FALSE(client->codexMissing.get());
  goOnline();
  sent.clear();
  client->handlePacket(catalog);
  loop.runUntilIdle();
  EXPECT_EQ(reads(), 1);
  // A computer without settings readings is never asked.
  client->connect(std::nullopt);
  goOnline();
  sent.clear();
  client->handlePacket(packet("catalog"));
  loop.runUntilIdle();
  EXPECT_EQ(reads(), 0);
}

TEST_F(ChatClientConfigTest, RequestsThatCannotBeAnsweredFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool withEdit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not ready", [this] { client->ready.set(false); }, false, "Connect to your computer."},
      {"announced no configuration", [this] { client->models().setSupportsModelConfig(false); },
       false, "Update Halvix Host."},
      {"edit without workspace tools", [this] { client->supportsWorkspaceTools.set(false); }, true,
       "Update Halvix Host."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ModelCaller caller;
    ask(caller, {}, {}, c.withEdit ? std::optional(CodexConfigEdit{}) : std::nullopt);
    EXPECT_EQ(caller.outcome, c.message);
    EXPECT_THAT(sent, IsEmpty());
    goOnline();
    client->models().setSupportsModelConfig(std::nullopt);
    client->supportsWorkspaceTools.set(true);
  }
  // A computer that announced it is asked like one not heard from yet.
  client->models().setSupportsModelConfig(true);
  ModelCaller caller;
  ask(caller);
  EXPECT_THAT(sentKinds(), ElementsAre("modelConfigRead"));
}

TEST_F(ChatClientConfigTest, OneRequestWaitsAtATimeAndIsGivenUpAfterTwentySeconds) {
  ModelCaller first, second;
  ask(first);
  ask(second);
  EXPECT_EQ(second.outcome, "Waiting for your computer.");
  EXPECT_EQ(first.resumed, 0);
  ASSERT_EQ(sent.size(), 1u);
  wait(19.9);
  EXPECT_EQ(first.resumed, 0);
  wait(0.1);
  EXPECT_EQ(first.outcome, "Reload and try again.");
  ChatPacket late = result(sent[0].request);
  late.modelConfig = CodexModelConfigSummary{.selectedModel = "late"};
  client->handlePacket(late);
  loop.runUntilIdle();
  EXPECT_EQ(first.resumed, 1);
  EXPECT_EQ(client->modelConfig->selectedModel, std::nullopt);

  // The next one is taken and answered with the configuration applied.
  ModelCaller third;
  ask(third);
  ASSERT_EQ(sent.size(), 2u);
  ChatPacket answer = result(sent[1].request);
  answer.modelConfig = CodexModelConfigSummary{.selectedModel = "gpt"};
  client->handlePacket(answer);
  loop.runUntilIdle();
  EXPECT_EQ(third.outcome, "answered");
  EXPECT_EQ(client->modelConfig->selectedModel, "gpt");
}

TEST_F(ChatClientConfigTest, AnAnswersThreadSettingsLandOnTheChatItWasAskedFor) {
  ModelCaller caller;
  ask(caller, {}, {}, CodexConfigEdit{.effort = "high", .threadScoped = true});
  const CachedChatRoom other = savedRoom("p", "U", {}, true);
  ChatPacket answer = result(sent[0].request);
  answer.modelConfig = CodexModelConfigSummary{};
  answer.threadSettings = ChatThreadLiveSettings{.threadID = "T", .effort = "high"};
  client->handlePacket(answer);
  loop.runUntilIdle();
  EXPECT_EQ(caller.outcome, "answered");
  EXPECT_EQ(client->roomSettings->at(shown.id).effort, "high");
  EXPECT_FALSE(client->roomSettings->contains(other.id));
}

TEST_F(ChatClientConfigTest, TheSettingsInEffectFallBackInOrder) {
  const CodexModelConfigSummary models{
      .selectedModel = "fast",
      .selectedEffort = "low",
      .availableModels = {option("fast", {"low", "high"}, "high"), option("deep", {"xhigh"})},
  };
  struct Case {
    const char* name;
    CodexModelConfigSummary config;
    std::optional<ChatThreadLiveSettings> live;
    std::optional<std::string> model;
    std::string label;
    std::vector<std::string> efforts;
    std::string effort, access, approval;
    bool plan;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, "Model", {}, "medium", "workspace-write", "on-request", false},
      {"live effort the model lacks",
       models,
       ChatThreadLiveSettings{.effort = "High"},
       "fast",
       "fast",
       {"low", "high"},
       "high",
       "workspace-write",
       "on-request",
       false},
      {"live effort the model offers",
       models,
       ChatThreadLiveSettings{.effort = "low"},
       "fast",
       "fast",
       {"low", "high"},
       "low",
       "workspace-write",
       "on-request",
       false},
      {"live model outside the list",
       models,
       ChatThreadLiveSettings{.model = "other"},
       "other",
       "other",
       {},
       "low",
       "workspace-write",
       "on-request",
       false},
      {"profile over sandbox",
       {},
       ChatThreadLiveSettings{.approvalPolicy = "never",
                              .sandboxMode = "read-only",
                              .permissionsProfile = "team",
                              .collaborationMode = "Plan"},
       {},
       "Model",
       {},
       "medium",
       "team",
       "never",
       true},
      {"configured access",
       {.access = CodexAccessConfig{.selected = "", .approval = "untrusted"}},
       {},
       {},
       "Model",
       {},
       "medium",
       "",
       "untrusted",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->modelConfig.set(c.config);
    client->roomSettings.set({});
    if (c.live) live(*c.live);
    EXPECT_EQ(client->models().effectiveModelID(), c.model);
    EXPECT_EQ(client->models().currentModelLabel(), c.label);
    EXPECT_EQ(client->models().availableEfforts(), c.efforts);
    EXPECT_EQ(client->models().effectiveEffort(), c.effort);
    EXPECT_EQ(client->models().effectiveAccess(), c.access);
    EXPECT_EQ(client->models().effectiveApprovalPolicy(), c.approval);
    EXPECT_EQ(client->models().isPlanMode(), c.plan);
  }
}

TEST_F(ChatClientConfigTest, QuickChangesAreThreadScopedAndShownAtOnce) {
  client->modelConfig.set(
      {.availableModels = {option("fast", {"low", "medium"}),
                           option("deep", {"xhigh", "max"}, "max"), option("wide", {"xhigh"})}});
  struct Case {
    const char* name;
    std::function<void()> change;
    CodexConfigEdit edit;
  };
  const std::vector<Case> cases = {
      {"a model with the current effort",
       [this] { client->models().selectModel("fast"); },
       {.model = "fast"}},
      {"a model without it, its default",
       [this] { client->models().selectModel("deep"); },
       {.model = "deep", .effort = "max"}},
      {"a model without it or a default",
       [this] { client->models().selectModel("wide"); },
       {.model = "wide", .effort = "xhigh"}},
      {"a named profile", [this] { client->models().setAccess("team"); }, {.access = "team"}},
      {"a canonical id",
       [this] { client->models().setAccess("read-only"); },
       {.access = "read-only"}},
      {"plan off",
       [this] { client->models().setPlanMode(false); },
       {.collaborationMode = "default"}},
      {"caller's scope ignored",
       [this] { client->models().submitEdit({.approval = "never", .threadScoped = false}); },
       {.approval = "never"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->roomSettings.set({});
    live({.threadID = "T",
          .effort = "medium",
          .sandboxMode = "workspace-write",
          .permissionsProfile = "old"});
    sent.clear();
    c.change();
    ASSERT_EQ(sent.size(), 1u);
    CodexConfigEdit expected = c.edit;
    expected.threadScoped = true;
    EXPECT_EQ(sent[0].kind, "modelConfigSet");
    EXPECT_EQ(sent[0].configEdit, expected);
    EXPECT_EQ(sent[0].room, shown.id);
    EXPECT_EQ(sent[0].thread, "T");
    EXPECT_EQ(sent[0].modelID, std::nullopt);
  }
  // The last edits as the chat shows them.
  client->models().setAccess("team");
  EXPECT_EQ(client->currentThreadSettings()->permissionsProfile, "team");
  EXPECT_EQ(client->currentThreadSettings()->sandboxMode, "workspace-write");
  client->models().setAccess("read-only");
  EXPECT_EQ(client->currentThreadSettings()->permissionsProfile, std::nullopt);
  EXPECT_EQ(client->currentThreadSettings()->sandboxMode, "read-only");
  client->models().setPlanMode(false);
  EXPECT_EQ(client->currentThreadSettings()->collaborationMode, "default");
}

TEST_F(ChatClientConfigTest, AChangeWithoutLiveSettingsStartsFromTheConfiguration) {
  client->modelConfig.set({.selectedModel = "fast",
                           .selectedEffort = "low",
                           .access = CodexAccessConfig{.selected = "team", .approval = "never"}});
  client->models().setEffort("high");
  const ChatThreadLiveSettings expected{.threadID = "T",
                                        .model = "fast",
                                        .effort = "high",
                                        .approvalPolicy = "never",
                                        .permissionsProfile = "team",
                                        .collaborationMode = "default",
                                        .ownerKind = "ours"};
  EXPECT_EQ(client->currentThreadSettings(), expected);
}

TEST_F(ChatClientConfigTest, OfflineOrWithoutAChatNothingChanges) {
  client->ready.set(false);
  goOnline();
  client->localSend = nullptr;
  client->ready.set(false);
  client->models().setEffort("high");
  EXPECT_EQ(client->currentThreadSettings(), std::nullopt);
  goOnline();
  client->room.set(std::nullopt);
  client->models().setEffort("high");
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(client->roomSettings.get(), IsEmpty());
}

TEST_F(ChatClientConfigTest, ARefusedChangeIsPutBackUnlessTheMacReportedNewerSettings) {
  const ChatThreadLiveSettings before{.threadID = "T", .effort = "low"};
  struct Case {
    const char* name;
    std::optional<ChatThreadLiveSettings> start;
    bool reportedSince;
    std::optional<ChatThreadLiveSettings> after;
  };
  const ChatThreadLiveSettings reported{.threadID = "T", .effort = "medium"};
  const std::vector<Case> cases = {
      {"settings before", before, false, before},
      {"none before", std::nullopt, false, std::nullopt},
      {"newer report", before, true, reported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->roomSettings.set({});
    client->toast.set(std::nullopt);
    if (c.start) live(*c.start);
    sent.clear();
    client->models().setEffort("high");
    ASSERT_EQ(client->currentThreadSettings()->effort, "high");
    // Another chat selected meanwhile keeps its own settings.
    const CachedChatRoom other = savedRoom("p", "U", {}, true);
    if (c.reportedSince) {
      ChatPacket news = packet("threadSettingsChanged");
      news.room = shown.id;
      news.threadSettings = reported;
      client->handlePacket(news);
    }
    ChatPacket refusal = result(sent[0].request);
    refusal.text = "Thread not found.";
    client->handlePacket(refusal);
    EXPECT_EQ(client->toast.get(),
              c.reportedSince ? std::nullopt : std::optional<std::string>("Thread not found."));
    const auto& all = client->roomSettings.get();
    EXPECT_EQ(all.contains(shown.id) ? std::optional(all.at(shown.id)) : std::nullopt, c.after);
    EXPECT_FALSE(all.contains(other.id));
    Access::enterRoom(*client, shown);
  }
}

TEST_F(ChatClientConfigTest, AnAcceptedChangeTakesTheMacsSettingsForItsOwnChat) {
  client->models().setEffort("high");
  const CachedChatRoom other = savedRoom("p", "U", {}, true);
  ChatPacket answer = result(sent[0].request);
  answer.modelConfig = CodexModelConfigSummary{};
  answer.threadSettings = ChatThreadLiveSettings{.threadID = "T", .effort = "xhigh"};
  client->handlePacket(answer);
  EXPECT_EQ(client->roomSettings->at(shown.id).effort, "xhigh");
  EXPECT_FALSE(client->roomSettings->contains(other.id));
  // A second copy is news of the selected chat only.
  client->handlePacket(answer);
  EXPECT_EQ(client->roomSettings->at(other.id).effort, "xhigh");
}

TEST_F(ChatClientConfigTest, AResetForgetsAChangeWaitingForItsAnswer) {
  client->models().setEffort("high");
  client->ready.set(false);
  goOnline();
  live({.threadID = "T", .effort = "low"});
  ChatPacket refusal = result(sent[0].request);
  refusal.text = "Late.";
  client->handlePacket(refusal);
  EXPECT_EQ(client->toast.get(), std::nullopt);
  EXPECT_EQ(client->currentThreadSettings()->effort, "low");
}

}  // namespace
}  // namespace hx::test
