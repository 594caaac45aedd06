// Codex's model settings against the real Codex app-server (npm, pinned) on
// a test home: the summary it gives, an edit written into the real
// config.toml and found again, and refusals that leave the file alone; an
// effort the new model lacks cleared; the file edited behind the server;
// profile tables as the current server treats them; requirements that
// disallow an access and an approval (a requirements file laid over /etc in
// a mount namespace of the server's own); and the broker's summary over the
// shared socket the real shim starts.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/shell_quote.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// `text` with its first `from` replaced by `to`; fails the test when absent.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class CodexModelConfigPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
  }

  std::filesystem::path configFile() const { return home->home() / "config.toml"; }

  // A client of its own app-server, started through `cli` (default: the
  // tool from npm), past the handshake, for several loads.
  std::shared_ptr<StudioCLI> launch(const std::filesystem::path& cli = {}) {
    CodexFeatureProbe::forgetRemembered();
    StudioCLI::Options options;
    options.cliPath = cli.empty() ? test::codexCli().string() : cli.string();
    options.directory = home->workspace().string();
    options.helperPath = test::terminalHelper().string();
    auto client = blockOn(loop, StudioCLI::launch(loop, options));
    blockOn(loop, client->initialize());
    return client;
  }

  // Each load runs on a fresh client, as the per-job writer does (its
  // handshake included), unless a launched client is given.
  StudioCLI::ModelConfig apply(std::optional<CodexConfigEdit> edit,
                               std::shared_ptr<StudioCLI> client = nullptr) {
    if (client) {
      CodexModelConfig::Call call = [client](std::string method, RPCObject params) {
        return client->call(std::move(method), std::move(params));
      };
      auto loaded = blockOn(
          loop, CodexModelConfig::load(std::move(call), CodexSharedServerPaths::userHomeFolder(),
                                       std::move(edit)));
      return {std::move(loaded.summary), std::move(loaded.file)};
    }
    client = test::launchRealStudioCLI(loop, home->workspace());
    Timer watchdog = client->closeAfter(Seconds(120));
    return blockOn(loop, client->applyModelConfig(std::move(edit)));
  }

  // The text of the refusal, or "(accepted)".
  std::string refusal(const CodexConfigEdit& edit, std::shared_ptr<StudioCLI> client = nullptr) {
    try {
      apply(edit, std::move(client));
      return "(accepted)";
    } catch (const StudioModelConfigError& e) {
      return e.what();
    }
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

// Switching the model keeps an effort the new model offers and clears one it
// lacks: the real server would otherwise hold an effort the model refuses.
TEST_F(CodexModelConfigPeerTest, ChangingTheModelClearsAnEffortItLacks) {
  const auto models = apply(std::nullopt).summary.availableModels;
  // A model with an effort that one other model offers too and another lacks.
  std::optional<std::string> effort;
  const CodexModelOption* first = nullptr;
  const CodexModelOption* keeping = nullptr;
  const CodexModelOption* lacking = nullptr;
  for (const auto& option : models) {
    for (const auto& candidate : option.efforts) {
      const CodexModelOption* with = nullptr;
      const CodexModelOption* without = nullptr;
      for (const auto& other : models) {
        if (&other == &option) continue;
        const bool offers = std::count(other.efforts.begin(), other.efforts.end(), candidate) > 0;
        if (offers && !with) with = &other;
        if (!offers && !without) without = &other;
      }
      if (with && without && !effort) {
        effort = candidate;
        first = &option;
        keeping = with;
        lacking = without;
      }
    }
  }
  ASSERT_TRUE(effort) << "the bundled models all offer the same efforts";

  CodexConfigEdit choose;
  choose.model = first->id;
  choose.effort = *effort;
  EXPECT_EQ(apply(choose).summary.selectedEffort, *effort);

  CodexConfigEdit keep;
  keep.model = keeping->id;
  const auto kept = apply(keep);
  EXPECT_EQ(kept.summary.selectedModel, keeping->id);
  EXPECT_EQ(kept.summary.selectedEffort, *effort) << "offered by " << keeping->id;

  CodexConfigEdit change;
  change.model = lacking->id;
  const auto changed = apply(change);
  EXPECT_EQ(changed.summary.selectedModel, lacking->id);
  EXPECT_EQ(changed.summary.selectedEffort, std::nullopt) << lacking->id << " lacks " << *effort;
  const std::string toml = fileText(configFile());
  EXPECT_NE(toml.find("model = \"" + lacking->id + "\""), std::string::npos) << toml;
  EXPECT_EQ(toml.find("model_reasoning_effort"), std::string::npos) << toml;
}

// A device's view made before config.toml was edited behind the server is
// refused before anything is written, on the same long-lived server (it reads
// the file afresh for every "config/read"). When the edit falls between the
// read and the write of one load, the server's own version check refuses
// the write, and its error is what the caller gets.
TEST_F(CodexModelConfigPeerTest, ConfigEditedBehindTheServer) {
  auto client = launch();
  Timer watchdog = client->closeAfter(Seconds(300));
  const auto before = apply(std::nullopt, client);
  ASSERT_TRUE(before.summary.version);
  ASSERT_GE(before.summary.availableModels.size(), 2U);
  const std::string other = before.summary.availableModels.front().id == "gpt-5.5"
                                ? before.summary.availableModels[1].id
                                : before.summary.availableModels.front().id;

  const std::string edited = replacedOnce(fileText(configFile()), "approval_policy = \"never\"",
                                          "approval_policy = \"on-request\"");
  writeFile(configFile(), edited);
  CodexConfigEdit stale;
  stale.model = other;
  stale.expectedVersion = before.summary.version;
  EXPECT_EQ(refusal(stale, client), "Settings changed. Reload and save.");
  EXPECT_EQ(fileText(configFile()), edited);

  // The same edit against the current version, with the file changed again
  // right before the write reaches the server.
  const auto current = apply(std::nullopt, client);
  EXPECT_NE(current.summary.version, before.summary.version);
  ASSERT_TRUE(current.summary.access);
  EXPECT_EQ(current.summary.access->approval, "on-request") << "read afresh";
  const std::string racing =
      replacedOnce(edited, "approval_policy = \"on-request\"", "approval_policy = \"never\"");
  CodexModelConfig::Call call = [&](std::string method, RPCObject params) {
    if (method == "config/batchWrite") writeFile(configFile(), racing);
    return client->call(std::move(method), std::move(params));
  };
  CodexConfigEdit fresh;
  fresh.model = other;
  fresh.expectedVersion = current.summary.version;
  try {
    blockOn(loop, CodexModelConfig::load(call, CodexSharedServerPaths::userHomeFolder(), fresh));
    ADD_FAILURE() << "a write over a changed file was accepted";
  } catch (const StudioCLIError& e) {
    EXPECT_EQ(e.code(), -32600) << e.what();
  }
  EXPECT_EQ(fileText(configFile()), racing);
}

// The current server has no active profile any more: "profile" in
// config.toml fails its "config/read", "[profiles.*]" tables are kept but
// not laid over, and it refuses writes under "profiles.". So edits land at
// the top level; with an active profile (as servers that had them report it)
// the write goes under the profile's table, which this server refuses
// without touching the file.
TEST_F(CodexModelConfigPeerTest, ProfileTablesOnTheCurrentServer) {
  const std::string base = fileText(configFile());
  const std::string withTable =
      base + "\n[profiles.work]\nmodel = \"gpt-5.5\"\nmodel_reasoning_effort = \"low\"\n";
  writeFile(configFile(), withTable);
  const auto read = apply(std::nullopt);
  ASSERT_GE(read.summary.availableModels.size(), 2U);
  EXPECT_EQ(read.summary.selectedEffort, std::nullopt) << "the profile's table is not laid over";
  const std::string other = read.summary.availableModels.front().id == "gpt-5.5"
                                ? read.summary.availableModels[1].id
                                : read.summary.availableModels.front().id;

  CodexConfigEdit edit;
  edit.model = other;
  EXPECT_EQ(apply(edit).summary.selectedModel, other);
  std::string toml = fileText(configFile());
  const auto table = toml.find("[profiles.work]");
  ASSERT_NE(table, std::string::npos) << toml;
  EXPECT_LT(toml.find("model = \"" + other + "\""), table) << toml;
  EXPECT_NE(toml.find("model = \"gpt-5.5\"", table), std::string::npos) << "the table is kept\n"
                                                                        << toml;

  // A server naming "work" as the active profile: the edit goes to
  // "profiles.work.model", which this one refuses.
  auto client = launch();
  Timer watchdog = client->closeAfter(Seconds(120));
  apply(std::nullopt, client);
  std::vector<std::string> keyPaths;
  CodexModelConfig::Call call = [&](std::string method, RPCObject params) -> Task<RPCObject> {
    if (method == "config/batchWrite") {
      for (const auto& entry : params.value["edits"])
        keyPaths.push_back(entry["keyPath"].get<std::string>());
    }
    const bool reading = method == "config/read";
    RPCObject result = co_await client->call(std::move(method), std::move(params));
    if (reading) result.value["config"]["profile"] = "work";
    co_return result;
  };
  CodexConfigEdit back;
  back.model = "gpt-5.5";
  EXPECT_THROW(
      blockOn(loop, CodexModelConfig::load(call, CodexSharedServerPaths::userHomeFolder(), back)),
      StudioCLIError);
  EXPECT_EQ(keyPaths, std::vector<std::string>{"profiles.work.model"});
  EXPECT_EQ(fileText(configFile()), toml);

  // "profile" in the file itself: the server's read fails and nothing is written.
  const std::string active = "profile = \"work\"\n" + toml;
  writeFile(configFile(), active);
  EXPECT_THROW(apply(edit), StudioCLIError);
  EXPECT_EQ(fileText(configFile()), active);
}

// Requirements come from /etc/codex/requirements.toml, which tests cannot
// write: the server runs in a mount namespace of its own with a folder laid
// over /etc. Needs root and overlay mounts; skipped without them.
TEST_F(CodexModelConfigPeerTest, RequirementsDisallowAnAccessAndAnApproval) {
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  home = std::make_unique<test::CodexHome>(model.port(),
                                           test::CodexHomeOptions{"on-request", "workspace-write"});
  home->exportEnvironment();
  const std::filesystem::path upper = home->base() / "etc-upper";
  const std::filesystem::path work = home->base() / "etc-work";
  std::filesystem::create_directories(upper / "codex");
  std::filesystem::create_directories(work);
  writeFile(upper / "codex" / "requirements.toml",
            "allowed_sandbox_modes = [\"read-only\", \"workspace-write\"]\n"
            "allowed_approval_policies = [\"on-request\", \"untrusted\"]\n");
  const std::filesystem::path cli = home->base() / "codex-with-requirements";
  const std::string mount = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper.string() +
                            ",workdir=" + work.string() + " /etc && exec \"$0\" \"$@\"";
  writeFile(cli, "#!/bin/sh\nexec unshare --mount --propagation private sh -c " +
                     shellQuoted(mount) + " " + shellQuoted(test::codexCli().string()) +
                     " \"$@\"\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  if (std::system((shellQuoted(cli.string()) + " --version >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no overlay mount over /etc here";
  }

  auto client = launch(cli);
  Timer watchdog = client->closeAfter(Seconds(300));
  const auto read = apply(std::nullopt, client);
  ASSERT_TRUE(read.summary.access);
  const CodexAccessConfig& access = *read.summary.access;
  EXPECT_TRUE(access.namedProfiles);
  EXPECT_EQ(access.approvals, (std::vector<std::string>{"on-request", "untrusted"}));
  EXPECT_EQ(access.selected, ":workspace") << "sandbox_mode workspace-write";
  EXPECT_EQ(access.approval, "on-request");
  std::vector<std::string> allowed;
  for (const auto& profile : access.profiles) {
    if (profile.allowed) allowed.push_back(profile.id);
  }
  EXPECT_EQ(allowed, (std::vector<std::string>{":read-only", ":workspace"}));

  const std::string toml = fileText(configFile());
  struct Refused {
    const char* name;
    std::optional<std::string> access;
    std::optional<std::string> approval;
  };
  const Refused cases[] = {
      {"disallowed access", ":danger-full-access", std::nullopt},
      {"unknown access", "workspace-write", std::nullopt},
      {"disallowed approval", std::nullopt, "never"},
      {"allowed access with a disallowed approval", ":read-only", "never"},
  };
  for (const auto& c : cases) {
    CodexConfigEdit edit;
    edit.access = c.access;
    edit.approval = c.approval;
    EXPECT_EQ(refusal(edit, client), "Not allowed.") << c.name;
    EXPECT_EQ(fileText(configFile()), toml) << c.name;
  }

  // An approval the requirements list but the server no longer takes: its
  // refusal of the write is thrown, and the file stays as it was.
  CodexConfigEdit untrusted;
  untrusted.approval = "untrusted";
  EXPECT_THROW(apply(untrusted, client), StudioCLIError);
  EXPECT_EQ(fileText(configFile()), toml);

  // An allowed access replaces the sandbox mode with the named profile.
  CodexConfigEdit readOnly;
  readOnly.access = ":read-only";
  const auto written = apply(readOnly, client);
  EXPECT_EQ(written.summary.access->selected, ":read-only");
  EXPECT_EQ(written.summary.access->approval, "on-request");
  const std::string after = fileText(configFile());
  EXPECT_NE(after.find("default_permissions = \":read-only\""), std::string::npos) << after;
  EXPECT_EQ(after.find("sandbox_mode"), std::string::npos) << after;
}

// The broker on the shared app-server that the real shim starts: the
// summary over the socket and an edit written through it. With no shared
// server to be had it runs its own, where it reads nothing.
class ModelConfigBrokerPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    for (const char* name : {"PATH", "HOME", "XDG_DATA_HOME"}) {
      if (const char* value = std::getenv(name)) saved[name] = value;
    }
    std::filesystem::create_directories(folder / "home");
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("HALVIX_REAL_CODEX_CLI", test::codexCli().c_str(), 1);
    ::unsetenv("HALVIX_SHARED_CODEX_SOCK");
    // The broker finds the tool as "codex" on PATH.
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_symlink(test::codexCli(), folder / "bin" / "codex");
    ::setenv("PATH", ((folder / "bin").string() + ":" + saved["PATH"]).c_str(), 1);
    CodexFeatureProbe::forgetRemembered();
  }
  void TearDown() override {
    if (broker) broker->stop();
    broker.reset();
    if (home) {
      if (const auto record = CodexSharedServerPaths::readMetadata(codexProcessEnvironment());
          record && record->pid > 1) {
        ::kill(-record->pid, SIGKILL);
      }
    }
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::optional<CodexModelConfigSummary> load(std::optional<CodexConfigEdit> edit) {
    if (!broker) {
      HostCodexBroker::Options options;
      options.shellHelper = test::terminalHelper();
      broker = HostCodexBroker::create(loop, std::move(options));
    }
    std::optional<CodexModelConfigSummary> summary;
    std::optional<std::string> failure;
    bool done = false;
    spawn(loop, "load", [&]() -> Task<void> {
      try {
        std::optional<CodexModelConfig::Loaded> loaded = co_await broker->loadModelConfig(std::move(edit));
        if (loaded) summary = loaded->summary;
      } catch (const std::exception& error) {
        failure = error.what();
      }
      done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, Seconds(120)));
    EXPECT_FALSE(failure) << *failure;
    return summary;
  }

  test::TempFolder folder;
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  std::map<std::string, std::string> saved;
  ManualEventLoop loop;
  std::shared_ptr<HostCodexBroker> broker;
};

TEST_F(ModelConfigBrokerPeerTest, SummaryAndEditOverTheSharedSocket) {
  CodexSharedServerManager::installShim(test::binaryDir() / "libexec" / "halvix" /
                                        "HalvixCodexShim");
  const auto read = load(std::nullopt);
  ASSERT_TRUE(read) << "the shared server's summary";
  EXPECT_EQ(read->selectedModel, "gpt-5.5");
  EXPECT_TRUE(read->version);
  EXPECT_FALSE(read->availableModels.empty());
  ASSERT_TRUE(read->access);
  EXPECT_EQ(read->access->selected, ":danger-full-access");
  EXPECT_EQ(read->access->approval, "never");

  const CodexModelOption* target = nullptr;
  for (const auto& option : read->availableModels) {
    if (option.id != "gpt-5.5" && !option.efforts.empty()) target = &option;
  }
  ASSERT_NE(target, nullptr);
  CodexConfigEdit edit;
  edit.model = target->id;
  edit.effort = target->efforts.front();
  edit.expectedVersion = read->version;
  const auto written = load(edit);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->selectedModel, target->id);
  EXPECT_EQ(written->selectedEffort, target->efforts.front());
  EXPECT_NE(written->version, read->version);
  const std::string toml = fileText(home->home() / "config.toml");
  EXPECT_NE(toml.find("model = \"" + target->id + "\""), std::string::npos) << toml;
}

TEST_F(ModelConfigBrokerPeerTest, NothingOnItsOwnServer) {
  const auto shim = CodexSharedServerPaths::installedShimURL();
  std::filesystem::create_directories(shim.parent_path());
  writeFile(shim, "#!/bin/sh\nexit 1\n");  // no shared server to be had
  std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  const std::string toml = fileText(home->home() / "config.toml");
  CodexConfigEdit edit;
  edit.model = "gpt-5.5";
  edit.effort = "low";
  EXPECT_EQ(load(edit), std::nullopt);
  EXPECT_EQ(fileText(home->home() / "config.toml"), toml);
}

}  // namespace
}  // namespace hx
