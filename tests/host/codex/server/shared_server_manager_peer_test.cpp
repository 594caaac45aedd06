// Sharing the Codex app-server with the real Codex CLI: the host installs the
// shim, has it start the shared server, reaches the same server as a client
// of the shim, and goes private when the shim hangs.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/server/codex_unix_websocket_connection.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class StaticDesktopApps : public CodexDesktopApps {
 public:
  std::optional<RunningDesktopApp> findRunning() override { return running; }
  void requestQuit(const RunningDesktopApp&) override { running.reset(); }
  bool isTerminated(const RunningDesktopApp&) override { return !running; }
  void open(const RunningDesktopApp& app, const std::map<std::string, std::string>&) override { running = app; }
  std::optional<RunningDesktopApp> running;
};

// The desktop app's side: the installed shim run as its app-server over stdio.
class ShimClient {
 public:
  ShimClient(EventLoop& loop, const std::string& shim) {
    ChildProcessOptions options;
    options.program = shim;
    options.arguments = {"app-server", "--listen", "stdio://"};
    options.environment = currentEnvironment();
    options.input = ChildProcessOptions::Stream::pipe;
    options.output = ChildProcessOptions::Stream::pipe;
    child_ = ChildProcess::start(loop, std::move(options));
    input_ = child_.takeInput();
    output_ = child_.takeOutput();
  }

  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    writeAll(input_.get(), ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }

  // The answer to request `id`, skipping notifications.
  Json answer(int id) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        const Json message = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (message.value("id", -1) == id && !message.contains("method")) return message;
        continue;
      }
      pollfd p{output_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close() { input_.reset(); }

 private:
  ChildProcess child_;
  UniqueFd input_;
  UniqueFd output_;
  std::string buffer_;
};

class SharedServerManagerPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("HALVIX_REAL_CODEX_CLI", test::codexCli().c_str(), 1);
    ::unsetenv("HALVIX_SHARED_CODEX_SOCK");
    CodexFeatureProbe::forgetRemembered();
  }
  void TearDown() override {
    if (!home) return;
    if (const auto record = CodexSharedServerPaths::readMetadata({{"CODEX_HOME", home->home().string()}});
        record && record->pid > 1) {
      ::kill(-record->pid, SIGKILL);
    }
  }

  test::TempFolder folder;
  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
};

TEST_F(SharedServerManagerPeerTest, ShimInstalledSharedWithTheDesktopThenReady) {
  auto apps = std::make_shared<StaticDesktopApps>();
  apps->running = RunningDesktopApp{1, "Codex", "/opt/Codex.app", "/opt/Codex.app/codex"};
  std::vector<std::string> labels;
  CodexSharedServerManager::Options options;
  options.publish = [](EventLoop&, std::string) -> Task<void> { co_return; };
  CodexSharedServerManager manager(loop, apps, options);
  manager.onChanged = [&] {
    if (labels.empty() || labels.back() != manager.status().label()) labels.push_back(manager.status().label());
  };
  EXPECT_EQ(manager.status().label(), "Starting\u2026");
  labels.push_back(manager.status().label());

  // The host has the shim start the shared server, then reaches it itself.
  manager.activate();
  ASSERT_TRUE(loop.runUntil([&] { return manager.installedShimPath().has_value(); }, Seconds(60)));
  ASSERT_TRUE(blockOn(loop, CodexSharedServerManager::ensureSharedDaemonRunning(loop, {})));
  const std::string socket = CodexSharedServerPaths::socketURL(codexProcessEnvironment()).string();
  auto hostConnection = blockOn(loop, CodexUnixWebSocketConnection::connect(loop, socket));
  test::AppServerSession host(loop, hostConnection);
  blockOn(loop, hostConnection->initialize());

  // The desktop app's app-server runs through the shim: the same server.
  ShimClient desktop(loop, *manager.installedShimPath());
  desktop.send(Json{{"id", 1}, {"method", "initialize"}, {"params", Json{{"clientInfo", Json{{"name", "desk"}, {"version", "1"}}}}}});
  ASSERT_TRUE(desktop.answer(1).contains("result"));
  desktop.send(Json{{"method", "initialized"}});
  desktop.send(Json{{"id", 2}, {"method", "thread/start"}, {"params", Json{{"cwd", home->workspace().string()}}}});
  const Json started = desktop.answer(2);
  const std::string thread = started["result"]["thread"]["id"];
  const Json loaded = host.call("thread/loaded/list", Json::object());
  EXPECT_NE(std::find(loaded["data"].begin(), loaded["data"].end(), Json(thread)), loaded["data"].end())
      << loaded.dump();

  manager.refreshStatus();
  ASSERT_TRUE(loop.runUntil([&] { return manager.status().label() == "Shared"; }, Seconds(30)));
  apps->running.reset();
  desktop.close();
  manager.refreshStatus();
  ASSERT_TRUE(loop.runUntil([&] { return manager.status().label() == "Ready"; }, Seconds(30)));
  EXPECT_EQ(labels, (std::vector<std::string>{"Starting\u2026", "Restart Codex to connect", "Shared", "Ready"}));
  hostConnection->close();
}

TEST_F(SharedServerManagerPeerTest, HangingShimLeavesTheHostItsPrivateServer) {
  const fs::path hanging = folder / "hanging-shim";
  const fs::path started = folder / "started";
  std::ofstream(hanging) << "#!/bin/sh\ntouch " << started.string() << "\nexec sleep 100\n";
  fs::permissions(hanging, static_cast<fs::perms>(0755));
  std::optional<bool> shared;
  const std::vector<std::string> noArguments;
  spawn(loop, "ensure", [&]() -> Task<void> {
    shared = co_await CodexSharedServerManager::ensureSharedDaemonRunning(loop, noArguments, hanging);
  });
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(started); }, Seconds(30)));
  loop.advance(CodexSharedServerManager::kEnsureDaemonLimit);
  ASSERT_TRUE(loop.runUntil([&] { return shared.has_value(); }, Seconds(30)));
  EXPECT_FALSE(*shared);

  auto privateServer = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                                test::terminalHelper().string(),
                                                                home->workspace().string()));
  blockOn(loop, privateServer->initialize());
  EXPECT_TRUE(privateServer->serverUserAgent().has_value());
  EXPECT_FALSE(privateServer->isShared());
  privateServer->close();
}

}  // namespace
}  // namespace hx
