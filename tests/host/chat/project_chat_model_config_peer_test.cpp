// Codex's model settings through the chat host when the broker is not on the
// shared app-server: every operation runs a session of its own on the real
// Codex app-server (npm, pinned; mock model, test home), whose config.toml
// is read back from the disk; and a session that never answers is closed by
// its watchdog in virtual time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx::test {
namespace {

std::string textOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Real sessions answer in seconds under the sanitizers.
constexpr Seconds answerLimit{120};

class ModelConfigSessionTest : public ChatHostTest {
 protected:
  void SetUp() override {
    workspace = nullptr;
    shellHelper = terminalHelper();
    ChatHostTest::SetUp();
    // Not on the shared app-server: the host's own sessions serve.
    broker->configResult = std::nullopt;
  }

  void registerWorkspace(Device& d) {
    ChatPacket catalog{.kind = "catalog"};
    catalog.workspaceTools = true;
    packetFrom(d, catalog);
  }
  // Waits for the device's next packet of `kind`; the others wait for their
  // own look.
  std::optional<ChatPacket> next(Device& d, const std::string& kind) {
    std::vector<ChatPacket>& waiting = backlog[d.id];
    const auto take = [&]() -> std::optional<ChatPacket> {
      for (ChatPacket& p : packetsTo(d)) waiting.push_back(std::move(p));
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (it->kind != kind) continue;
        ChatPacket found = std::move(*it);
        waiting.erase(it);
        return found;
      }
      return std::nullopt;
    };
    std::optional<ChatPacket> found;
    loop.runUntil([&] { return (found = take()).has_value(); }, answerLimit);
    return found;
  }

  std::map<std::string, std::vector<ChatPacket>> backlog;
};

class ModelConfigPeerTest : public ModelConfigSessionTest {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<CodexHome>(model.port());
    home->exportEnvironment();
    codexCLI = codexCli().string();
    ModelConfigSessionTest::SetUp();
  }

  MockModel model;
  std::unique_ptr<CodexHome> home;
};

TEST_F(ModelConfigPeerTest, ASavedModelAndEffortLandInConfigTomlAndReachEveryDevice) {
  Device& phone = online("Phone");
  Device& tablet = online("Tablet");
  registerWorkspace(phone);
  registerWorkspace(tablet);
  const auto first = next(phone, "modelConfigChanged");
  ASSERT_TRUE(first) << "no first reading";
  EXPECT_EQ(first->configRevision, 1);
  ASSERT_TRUE(next(tablet, "modelConfigChanged"));
  const CodexModelConfigSummary& read = *first->modelConfig;
  ASSERT_TRUE(read.version);
  EXPECT_EQ(host->configFile(), (home->home() / "config.toml").string());

  // Another model than the one selected, with an effort it offers.
  const CodexModelOption* target = nullptr;
  for (const auto& option : read.availableModels) {
    if (!option.efforts.empty() && option.id != read.effectiveModelID()) target = &option;
  }
  ASSERT_NE(target, nullptr);
  const std::string effort = target->efforts.front();
  ChatPacket request{.kind = "modelConfigSet"};
  request.configEdit = CodexConfigEdit{.model = target->id, .effort = effort, .expectedVersion = read.version};
  packetFrom(phone, request);
  const auto result = next(phone, "modelConfigResult");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request, request.request);
  ASSERT_EQ(result->text, std::nullopt);
  EXPECT_EQ(result->modelConfig->selectedModel, target->id);
  EXPECT_EQ(result->modelConfig->selectedEffort, effort);
  EXPECT_EQ(result->configRevision, 2);

  const std::string file = textOf(home->home() / "config.toml");
  EXPECT_NE(file.find("model = \"" + target->id + "\""), std::string::npos) << file;
  EXPECT_NE(file.find("model_reasoning_effort = \"" + effort + "\""), std::string::npos) << file;
  for (Device* d : {&phone, &tablet}) {
    const auto changed = next(*d, "modelConfigChanged");
    ASSERT_TRUE(changed) << d->id;
    EXPECT_EQ(changed->configRevision, 2);
    EXPECT_EQ(changed->modelConfig, result->modelConfig);
  }

  // The version read before the save is stale now.
  const std::string before = file;
  ChatPacket stale{.kind = "modelConfigSet"};
  stale.configEdit = CodexConfigEdit{.model = read.effectiveModelID(), .expectedVersion = read.version};
  packetFrom(tablet, stale);
  const auto refused = next(tablet, "modelConfigResult");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "Couldn't save settings. Settings changed. Reload and save.");
  EXPECT_EQ(refused->modelConfig, std::nullopt);
  EXPECT_EQ(textOf(home->home() / "config.toml"), before);
  EXPECT_EQ(host->configRevision(), 2);
}

TEST_F(ModelConfigSessionTest, ASessionThatNeverAnswersIsClosedAfterFifteenSeconds) {
  std::filesystem::create_directories(temp.path() / "fake-codex");
  FakeCodexSetup fake(temp.path() / "fake-codex");
  // The session takes the handshake and never answers it.
  fake.script(fakeActions({Json{{"await", "initialize"}}}));
  codexCLI = fakeCodexCli().string();
  Device& d = online("Phone");
  packetFrom(d, ChatPacket{.kind = "modelConfigRead"});
  const bool started = loop.runUntil([&] { return !fake.messages().empty(); }, answerLimit);
  const auto early = packetsTo(d);
  ASSERT_TRUE(started) << (early.empty() ? std::string("no answer") : early[0].text.value_or("?"));
  loop.advance(ProjectChatHost::configFallbackLimit - Seconds(0.5));
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(d).empty());
  loop.advance(Seconds(0.5));
  const auto failed = next(d, "modelConfigResult");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->text);
  EXPECT_TRUE(failed->text->starts_with("Couldn't save settings. ")) << *failed->text;
  EXPECT_FALSE(host->isConfigWorkInFlight());

  // The next operation runs normally.
  CodexModelConfigSummary served;
  served.selectedModel = "m1";
  broker->configResult = ProjectChatBroker::ModelConfigResult{.summary = served};
  packetFrom(d, ChatPacket{.kind = "modelConfigRead"});
  const auto read = next(d, "modelConfigResult");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, std::nullopt);
  EXPECT_EQ(read->modelConfig, served);
}

}  // namespace
}  // namespace hx::test
