#include "tests/host/codex/support/shared_broker_peer.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

class NoDesktopApp : public CodexDesktopApps {
 public:
  std::optional<RunningDesktopApp> findRunning() override { return std::nullopt; }
  void requestQuit(const RunningDesktopApp&) override {}
  bool isTerminated(const RunningDesktopApp&) override { return true; }
  void open(const RunningDesktopApp&, const std::map<std::string, std::string>&) override {}
};

}  // namespace

void SharedBrokerPeerTest::SetUp() {
  if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
  home = std::make_unique<CodexHome>(model.port());
  home->exportEnvironment();
  savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("HOME", (folder.path() / "home").c_str(), 1);
  fs::create_directories(folder.path() / "home");
  ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
  ::setenv("HALVIX_REAL_CODEX_CLI", codexCli().c_str(), 1);
  ::unsetenv("HALVIX_SHARED_CODEX_SOCK");
  const fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(codexCli(), bin / "codex");
  ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  CodexFeatureProbe::forgetRemembered();
}

void SharedBrokerPeerTest::TearDown() {
  model.release();
  for (auto& client : clients) client->transport().close();
  if (broker) broker->stop();
  // Readers of the closed connections may still hand the loop a line.
  loop.runUntil([] { return false; }, Seconds(0.3));
  clients.clear();
  broker.reset();
  ::setenv("PATH", savedPath.c_str(), 1);
  if (!home) return;
  if (const auto record = CodexSharedServerPaths::readMetadata(codexProcessEnvironment()); record && record->pid > 1) {
    ::kill(-record->pid, SIGKILL);
  }
}

std::shared_ptr<CodexRPCTransport> SharedBrokerPeerTest::connect(bool shared, HostCodexBroker::Options options) {
  if (shared) {
    CodexSharedServerManager::installShim(binaryDir() / "libexec" / "halvix" / "HalvixCodexShim");
  } else {
    const fs::path shim = CodexSharedServerPaths::installedShimURL();
    fs::create_directories(shim.parent_path());
    std::ofstream(shim) << "#!/bin/sh\nexit 1\n";
    fs::permissions(shim, static_cast<fs::perms>(0755));
  }
  options.shellHelper = terminalHelper();
  options.desktopApps = std::make_shared<NoDesktopApp>();
  broker = HostCodexBroker::create(loop, std::move(options));
  broker->onEvent = [this](HostCodexBroker::Event event) { events.push_back(std::move(event)); };
  try {
    return run(broker->ensureConnection());
  } catch (const std::exception& error) {
    ADD_FAILURE() << "connecting the broker: " << error.what();
    return nullptr;
  }
}

std::shared_ptr<CodexRPCTransport> SharedBrokerPeerTest::connectBrokerTransport(bool shared,
                                                                               HostCodexBroker::Options options) {
  std::shared_ptr<CodexRPCTransport> transport = connect(shared, std::move(options));
  if (transport) {
    EXPECT_EQ(transport->isShared(), shared);
  }
  return transport;
}

bool SharedBrokerPeerTest::connectBroker(bool shared) {
  const std::shared_ptr<CodexRPCTransport> transport = connect(shared, {});
  if (!transport || transport->isShared() != shared) return false;
  recorder = std::make_shared<RecordingRPCTransport>(transport);
  HostCodexBrokerTestAccess::setConnection(*broker, recorder);
  return true;
}

void SharedBrokerPeerTest::startSharedServerWithoutBroker() {
  ASSERT_TRUE(connectBroker(true));
  broker->stop();
  broker.reset();
  recorder.reset();
  events.clear();
}

AppServerSession& SharedBrokerPeerTest::openClient(const fs::path& cli) {
  clients.push_back(AppServerSession::launch(loop, cli, home->workspace().string()));
  return *clients.back();
}

AppServerSession& SharedBrokerPeerTest::openDesktop() { return openClient(CodexSharedServerPaths::installedShimURL()); }

AppServerSession& SharedBrokerPeerTest::openOwnServer() { return openClient(codexCli()); }

std::string SharedBrokerPeerTest::startHeldTurn(AppServerSession& client, const std::string& threadID, Json items) {
  model.enqueue(Json::array({Json{{"items", std::move(items)}, {"hold", true}}}));
  const std::size_t from = client.messages().size();
  const std::size_t asked = model.requests().size();
  Json input = Json::array({{{"type", "text"}, {"text", "Go."}, {"text_elements", Json::array()}}});
  const Json started = client.call("turn/start", Json{{"threadId", threadID}, {"input", input}});
  EXPECT_TRUE(client.waitFor([](const AppServerSession::Message& m) { return m.method == "turn/started"; }, from));
  // Held only once the model has the request: a release before would miss it.
  EXPECT_TRUE(loop.runUntil([&] { return model.requests().size() > asked; }, Seconds(60)));
  return started.at("turn").at("id").get<std::string>();
}

std::vector<std::string> SharedBrokerPeerTest::methodsSent() const {
  std::vector<std::string> methods;
  if (recorder) {
    for (const auto& call : recorder->calls) methods.push_back(call.method);
  }
  return methods;
}

void SharedBrokerPeerTest::settle(Seconds time) {
  loop.runUntil([] { return false; }, time);
}

}  // namespace hx::test
