// Codex's model settings against the real Codex app-server (npm, pinned) on
// a test home: the summary it gives, an edit written into the real
// config.toml and found again, and refusals that leave the file alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/codex/codex_model_config.h"
#include "host/codex/studio_cli.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CodexModelConfigPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
  }

  // Each load runs on a fresh client, as the per-job writer does.
  StudioCLI::ModelConfig apply(std::optional<CodexConfigEdit> edit) {
    auto client = test::launchRealStudioCLI(loop, home->workspace());
    Timer watchdog = client->closeAfter(Seconds(120));
    return blockOn(loop, client->applyModelConfig(std::move(edit)));
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
};

TEST_F(CodexModelConfigPeerTest, ReadWriteAndRefuse) {
  const auto read = apply(std::nullopt);
  ASSERT_FALSE(read.summary.availableModels.empty());
  ASSERT_TRUE(read.summary.access);
  EXPECT_FALSE(read.summary.access->profiles.empty());
  EXPECT_FALSE(read.summary.access->approvals.empty());

  // A model with an effort, written and read back.
  const CodexModelOption* target = nullptr;
  for (const auto& option : read.summary.availableModels) {
    if (!option.efforts.empty()) target = &option;
  }
  ASSERT_NE(target, nullptr);
  CodexConfigEdit edit;
  edit.model = target->id;
  edit.effort = target->efforts.back();
  edit.expectedVersion = read.summary.version;
  const auto written = apply(edit);
  EXPECT_EQ(written.summary.selectedModel, target->id);
  EXPECT_EQ(written.summary.selectedEffort, target->efforts.back());
  ASSERT_TRUE(written.file);
  const std::string toml = fileText(*written.file);
  EXPECT_NE(toml.find("model = \"" + target->id + "\""), std::string::npos) << toml;
  EXPECT_NE(toml.find(target->efforts.back()), std::string::npos) << toml;
  const auto again = apply(std::nullopt);
  EXPECT_EQ(again.summary.selectedModel, target->id);

  // Refusals leave the file's bytes as they were.
  struct Case {
    const char* name;
    CodexConfigEdit edit;
    std::string text;
  };
  CodexConfigEdit unknown;
  unknown.model = "no-such-model";
  CodexConfigEdit effort;
  effort.effort = "no-such-effort";
  CodexConfigEdit approval;
  approval.approval = "no-such-policy";
  CodexConfigEdit stale;
  stale.model = target->id;
  stale.expectedVersion = "stale";
  const Case cases[] = {
      {"unknown model", unknown, "Model not found: no-such-model."},
      {"effort", effort, target->id + " doesn't support no-such-effort."},
      {"approval", approval, "Not allowed."},
      {"stale version", stale, "Settings changed. Reload and save."},
  };
  for (const auto& c : cases) {
    try {
      apply(c.edit);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const StudioModelConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
    EXPECT_EQ(fileText(*written.file), toml) << c.name;
  }
}

}  // namespace
}  // namespace hx
