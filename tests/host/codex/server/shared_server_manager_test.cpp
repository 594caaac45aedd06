// The shared-server manager with the real shim, a fake real tool and a fake
// desktop app: installing and publishing, the status, the desktop restart and
// keeping the shared server running.

#include "host/codex/server/codex_shared_server_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/error.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using SyncKind = CodexSharedSyncStatus::Kind;

class FakeDesktopApps : public CodexDesktopApps {
 public:
  std::optional<RunningDesktopApp> findRunning() override { return running; }
  void requestQuit(const RunningDesktopApp&) override {
    if (quits) running.reset();
  }
  bool isTerminated(const RunningDesktopApp&) override { return !running; }
  void open(const RunningDesktopApp& app, const std::map<std::string, std::string>& environment) override {
    if (openError) throw Error(*openError);
    opened.push_back(environment);
    running = app;
    if (onOpen) onOpen();
  }

  std::optional<RunningDesktopApp> running;
  bool quits = true;
  std::optional<std::string> openError;
  std::vector<std::map<std::string, std::string>> opened;
  std::function<void()> onOpen;
};

// Waits on real processes (the shim, node peers) are generous: a loaded
// machine runs them several times slower.
constexpr Seconds realWaitLimit(90);

const RunningDesktopApp codexDesktopApp{4242, "Codex", "/opt/Codex.app", "/opt/Codex.app/codex-desktop"};

fs::path shimBinary() { return test::binaryDir() / "libexec" / "halvix" / "HalvixCodexShim"; }

class SharedServerManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake real tool serves its app-server over the ws package.
    if (!fs::exists(test::sourceRoot() / "tests/support/node_modules/ws")) {
      GTEST_SKIP() << "run scripts/setup.sh to install the test peers' packages";
    }
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("CODEX_HOME", (folder / "codex").c_str(), 1);
    ::setenv("HALVIX_REAL_CODEX_CLI", (test::sourceRoot() / "tests/support/codex/fake_real_cli.mjs").c_str(), 1);
    ::setenv("HX_FAKE_CLI_RECORD", (folder / "runs.jsonl").c_str(), 1);
    ::unsetenv("XCTestConfigurationFilePath");
  }
  void TearDown() override {
    for (pid_t pid : clients) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (const auto record = CodexSharedServerPaths::readMetadata({{"CODEX_HOME", (folder / "codex").string()}});
        record && record->pid > 1) {
      ::kill(-record->pid, SIGKILL);
    }
  }

  std::unique_ptr<CodexSharedServerManager> makeManager(std::optional<fs::path> appShim = shimBinary()) {
    CodexSharedServerManager::Options options;
    options.appShim = appShim;
    options.publish = [this](EventLoop&, std::string path) -> Task<void> {
      published.push_back(path);
      co_return;
    };
    auto manager = std::make_unique<CodexSharedServerManager>(loop, apps, options);
    manager->onChanged = [this] { ++changes; };
    return manager;
  }

  // Runs the loop until the status is no longer `from`.
  bool waitForStatusChange(const CodexSharedServerManager& manager, const CodexSharedSyncStatus& from) {
    return loop.runUntil([&] { return !(manager.status() == from); }, realWaitLimit);
  }

  // A process whose command line names the shim, like the desktop app's
  // app-server running through it.
  void startShimClient() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string shim = CodexSharedServerPaths::installedShimURL().string();
      ::execl("/bin/bash", "bash", "-c", ("exec -a '" + shim + "' sleep 30").c_str(), nullptr);
      ::_exit(127);
    }
    clients.push_back(pid);
    ::usleep(200'000);  // until bash has exec'ed under the new name
  }

  bool startSharedServer() {
    return blockOn(loop, CodexSharedServerManager::ensureSharedDaemonRunning(loop, {}, shimBinary()));
  }

  test::TempFolder folder;
  ManualEventLoop loop;
  std::shared_ptr<FakeDesktopApps> apps = std::make_shared<FakeDesktopApps>();
  std::vector<std::string> published;
  std::vector<pid_t> clients;
  int changes = 0;
};

TEST(SharedSyncStatusTest, Labels) {
  EXPECT_EQ(CodexSharedSyncStatus::starting().label(), "Starting\u2026");
  EXPECT_EQ(CodexSharedSyncStatus::synced("Codex").label(), "Shared");
  EXPECT_EQ(CodexSharedSyncStatus::desktopNeedsRestart("Codex", "/A/Codex.app").label(), "Restart Codex to connect");
  EXPECT_EQ(CodexSharedSyncStatus::unavailable("Helper not ready").label(), "Helper not ready");
  EXPECT_EQ(CodexSharedSyncStatus::readyDesktopClosed().label(), "Ready");
  EXPECT_TRUE(CodexSharedSyncStatus::desktopNeedsRestart("a", "b").needsDesktopRestart());
  EXPECT_FALSE(CodexSharedSyncStatus::synced("a").needsDesktopRestart());
}

TEST_F(SharedServerManagerTest, ActivateInstallsPublishesAndReportsReady) {
  auto manager = makeManager();
  EXPECT_EQ(manager->status().label(), "Starting\u2026");
  manager->activate();
  ASSERT_TRUE(waitForStatusChange(*manager, CodexSharedSyncStatus::starting()));
  const fs::path installed = CodexSharedServerPaths::installedShimURL();
  EXPECT_EQ(installed, folder / "data" / "org.halvix.app" / "bin" / "halvix-codex-shim");
  EXPECT_EQ(manager->status().label(), "Ready");
  EXPECT_EQ(manager->installedShimPath(), installed.string());
  EXPECT_EQ(manager->lastErrorMessage(), std::nullopt);
  EXPECT_EQ(published, std::vector<std::string>{installed.string()});
  EXPECT_EQ(test::readFile(installed), test::readFile(shimBinary()));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // An identical shim is not copied again, but published again.
  fs::permissions(installed, static_cast<fs::perms>(0700));
  auto second = makeManager();
  second->activate();
  ASSERT_TRUE(waitForStatusChange(*second, CodexSharedSyncStatus::starting()));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(SharedServerManagerTest, UnderATestRunnerActivationChangesNothing) {
  ::setenv("XCTestConfigurationFilePath", "", 1);
  auto manager = makeManager();
  manager->activate();
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(manager->status().label(), "Starting\u2026");
  EXPECT_FALSE(fs::exists(CodexSharedServerPaths::installedShimURL()));
  EXPECT_TRUE(published.empty());
}

TEST_F(SharedServerManagerTest, MissingHelperAndMissingTool) {
  auto manager = makeManager(folder / "none");
  manager->activate();
  ASSERT_TRUE(waitForStatusChange(*manager, CodexSharedSyncStatus::starting()));
  EXPECT_EQ(manager->status(), CodexSharedSyncStatus::unavailable("Missing Codex helper."));
  EXPECT_EQ(manager->lastErrorMessage(), "Missing Codex helper.");
  EXPECT_TRUE(published.empty());

  ::setenv("HALVIX_REAL_CODEX_CLI", (folder / "none").c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto withShim = makeManager();
  withShim->activate();
  ASSERT_TRUE(waitForStatusChange(*withShim, CodexSharedSyncStatus::starting()));
  EXPECT_EQ(withShim->status().label(), "Codex CLI not found");

  // An installed shim alone is enough when none ships with the host.
  ::setenv("HALVIX_REAL_CODEX_CLI", (test::sourceRoot() / "tests/support/codex/fake_real_cli.mjs").c_str(), 1);
  auto installedOnly = makeManager(folder / "none");
  installedOnly->activate();
  ASSERT_TRUE(waitForStatusChange(*installedOnly, CodexSharedSyncStatus::starting()));
  EXPECT_EQ(installedOnly->status().label(), "Ready");
  EXPECT_EQ(published.back(), CodexSharedServerPaths::installedShimURL().string());
}

TEST_F(SharedServerManagerTest, StatusFollowsTheDesktopApp) {
  auto manager = makeManager();
  manager->activate();
  ASSERT_TRUE(waitForStatusChange(*manager, CodexSharedSyncStatus::starting()));
  const auto installed = manager->installedShimPath();
  const auto status = [&] {
    return CodexSharedServerManager::evaluateStatus(installed, apps->findRunning());
  };
  apps->running = codexDesktopApp;
  EXPECT_EQ(status(), CodexSharedSyncStatus::desktopNeedsRestart("Codex", "/opt/Codex.app"));
  ASSERT_TRUE(startSharedServer());
  EXPECT_EQ(status().label(), "Restart Codex to connect");
  startShimClient();
  EXPECT_EQ(status(), CodexSharedSyncStatus::synced("Codex"));
  apps->running.reset();
  EXPECT_EQ(status().label(), "Ready");
}

TEST_F(SharedServerManagerTest, MonitorRefreshesEveryFiveSeconds) {
  auto manager = makeManager();
  manager->activate();
  ASSERT_TRUE(waitForStatusChange(*manager, CodexSharedSyncStatus::starting()));
  apps->running = codexDesktopApp;
  const auto ready = manager->status();
  loop.advance(Seconds(4.9));
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(manager->status(), ready);
  loop.advance(Seconds(0.1));
  ASSERT_TRUE(waitForStatusChange(*manager, ready));
  EXPECT_EQ(manager->status().label(), "Restart Codex to connect");
}

TEST_F(SharedServerManagerTest, RestartTexts) {
  auto manager = makeManager();
  struct Outcome {
    std::optional<bool> result;
  };
  const auto restart = [&] {
    auto outcome = std::make_shared<Outcome>();
    spawn(loop, "restart", [&manager, outcome]() -> Task<void> { outcome->result = co_await manager->restartDesktop(); });
    return outcome;
  };

  // No desktop app: installed and published again, nothing opened.
  auto none = restart();
  ASSERT_TRUE(loop.runUntil([&] { return none->result.has_value(); }, realWaitLimit));
  EXPECT_TRUE(*none->result);
  EXPECT_TRUE(apps->opened.empty());
  EXPECT_EQ(published.size(), 1u);

  // An app that does not quit within 6 s.
  apps->running = codexDesktopApp;
  apps->quits = false;
  auto stuck = restart();
  auto second = restart();
  ASSERT_TRUE(loop.runUntil([&] { return second->result.has_value(); }, realWaitLimit));
  EXPECT_FALSE(*second->result) << "a restart is already running";
  ASSERT_TRUE(loop.runUntil([&] { return manager->isRestartingDesktop() && published.size() == 2; }, realWaitLimit));
  for (int i = 0; i < 45 && !stuck->result; ++i) {
    loop.advance(Seconds(0.15));
    loop.runUntilIdle();
  }
  ASSERT_TRUE(stuck->result);
  EXPECT_FALSE(*stuck->result);
  EXPECT_EQ(manager->lastErrorMessage(), "Close Codex and reopen it.");
  EXPECT_FALSE(manager->isRestartingDesktop());

  // It quits, but cannot be opened again.
  apps->quits = true;
  apps->openError = "no such file";
  auto broken = restart();
  ASSERT_TRUE(loop.runUntil([&] { return broken->result.has_value(); }, realWaitLimit));
  EXPECT_FALSE(*broken->result);
  EXPECT_EQ(manager->lastErrorMessage(), "Couldn't restart Codex: no such file");

  // Reopened with the shim, and connected at the first look.
  apps->running = codexDesktopApp;
  apps->openError.reset();
  ASSERT_TRUE(startSharedServer());
  apps->onOpen = [&] { startShimClient(); };
  auto good = restart();
  ASSERT_TRUE(loop.runUntil([&] { return good->result.has_value(); }, realWaitLimit));
  EXPECT_TRUE(*good->result);
  ASSERT_EQ(apps->opened.size(), 1u);
  EXPECT_EQ(apps->opened[0], (std::map<std::string, std::string>{
                                 {"CODEX_CLI_PATH", CodexSharedServerPaths::installedShimURL().string()}}));
  EXPECT_EQ(manager->status().label(), "Shared");
  EXPECT_EQ(manager->lastErrorMessage(), std::nullopt);
}

TEST_F(SharedServerManagerTest, EnsureSharedDaemonRunning) {
  // No shim anywhere: false at once.
  EXPECT_FALSE(blockOn(loop, CodexSharedServerManager::ensureSharedDaemonRunning(loop, {}, folder / "none")));
  // The shim starts the server; the next call finds it alive.
  EXPECT_TRUE(startSharedServer());
  EXPECT_TRUE(blockOn(loop, CodexSharedServerManager::ensureSharedDaemonRunning(loop, {}, folder / "none")));
}

// A shim that hangs is stopped after the limit, and the host goes on without
// the shared server.
TEST_F(SharedServerManagerTest, HangingShimIsStopped) {
  const fs::path hanging = folder / "hanging-shim";
  std::ofstream(hanging) << "#!/bin/sh\necho $$ > " << (folder / "shim.pid").string() << "\nexec sleep 100\n";
  fs::permissions(hanging, static_cast<fs::perms>(0755));
  std::optional<bool> result;
  const std::vector<std::string> extra{"--enable", "x"};
  spawn(loop, "ensure", [&]() -> Task<void> {
    result = co_await CodexSharedServerManager::ensureSharedDaemonRunning(loop, extra, hanging);
  });
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(folder / "shim.pid") && fs::file_size(folder / "shim.pid") > 0; },
                            realWaitLimit));
  const pid_t shim = std::stoi(test::readFile(folder / "shim.pid"));
  loop.advance(CodexSharedServerManager::kEnsureDaemonLimit);
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, realWaitLimit));
  EXPECT_FALSE(*result);
  EXPECT_NE(::kill(shim, 0), 0);
}

}  // namespace
}  // namespace hx
