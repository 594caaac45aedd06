// The connection's first choice: the shared Codex app-server that the Codex
// desktop app uses too, so that threads driven from a phone and from the
// desktop live in one server. Socket probes and the look for the desktop app
// block, so they run off the loop; nothing here touches the connection's
// state.

#include <set>
#include <utility>

#include "host/codex/broker/codex_connection.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/codex/server/codex_unix_websocket_connection.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {

namespace {

const Logger& sharedSocketLog() {
  static const Logger log("codex-broker");
  return log;
}

Task<bool> probeSocketOffLoop(std::string path, double timeout) {
  return offLoop([path = std::move(path), timeout] { return CodexUnixWebSocketClient::probe(path, timeout); });
}

// The desktop app's control socket is used only while the app does not run.
Task<bool> controlSocketUsableOffLoop(std::shared_ptr<CodexDesktopApps> desktopApps, std::string path,
                                      double timeout) {
  return offLoop([desktopApps = std::move(desktopApps), path = std::move(path), timeout] {
    if (desktopApps->findRunning()) return false;
    return CodexUnixWebSocketClient::probe(path, timeout);
  });
}

// Features the shared server is started with when the CLI lists them.
constexpr const char* sharedDaemonFeatures[] = {"default_mode_request_user_input", "respect_system_proxy"};

// Which socket to use: the shared one when it answers; else, unless the
// desktop app runs, its control socket when that answers; else the shared
// one once the shim got the shared server running; else none.
Task<std::optional<std::string>> resolveSharedSocketCandidate(EventLoop& loop,
                                                              std::shared_ptr<CodexDesktopApps> desktopApps,
                                                              std::string sharedPath, std::string controlPath,
                                                              std::string cliPath, std::string helperPath) {
  if (co_await probeSocketOffLoop(sharedPath, CodexConnection::kSharedProbeTimeout)) co_return sharedPath;
  if (co_await controlSocketUsableOffLoop(desktopApps, controlPath, CodexConnection::kControlProbeTimeout)) {
    co_return controlPath;
  }

  std::vector<std::string> arguments{"app-server"};
  const std::set<std::string> features = co_await CodexFeatureProbe::probeFeatures(loop, cliPath, helperPath);
  for (const char* feature : sharedDaemonFeatures) {
    if (!features.contains(feature)) continue;
    arguments.emplace_back("--enable");
    arguments.emplace_back(feature);
  }
  // Bounded by the manager (kEnsureDaemonLimit): a stuck shim means private.
  if (co_await CodexSharedServerManager::ensureSharedDaemonRunning(loop, arguments)) co_return sharedPath;
  co_return std::nullopt;
}

}  // namespace

Task<CodexConnection::TransportPtr> CodexConnection::sharedSocketAttempt(std::weak_ptr<CodexConnection> connection,
                                                                         EventLoop& loop,
                                                                         std::shared_ptr<CodexDesktopApps> desktopApps,
                                                                         std::string cliPath, std::string helperPath) {
  const CodexEnvironment environment = codexProcessEnvironment();
  std::string sharedPath = CodexSharedServerPaths::socketURL(environment).string();
  std::string controlPath = CodexSharedServerPaths::desktopControlSocketURL(environment).string();
  const std::optional<std::string> candidate = co_await resolveSharedSocketCandidate(
      loop, std::move(desktopApps), std::move(sharedPath), std::move(controlPath), cliPath, helperPath);
  if (!candidate) co_return nullptr;

  std::shared_ptr<CodexUnixWebSocketConnection> socket;
  try {
    socket = co_await CodexUnixWebSocketConnection::connect(loop, *candidate, kSocketConnectTimeout);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& failure) {
    sharedSocketLog().debug("shared codex socket " + *candidate + " not usable: " + failure.what());
    co_return nullptr;
  }
  wire(connection, loop, socket);
  bool initialized = false;
  try {
    co_await initializeWithinLimit(loop, socket, socket->initialize());
    initialized = true;
  } catch (const Cancelled&) {
    socket->close();
    throw;
  } catch (const std::exception& failure) {
    sharedSocketLog().debug("shared codex socket " + *candidate + " failed its handshake: " + failure.what());
  }
  if (initialized) co_return socket;
  socket->close();
  co_return nullptr;
}

Task<void> CodexConnection::initializeWithinLimit(EventLoop& loop, TransportPtr transport, Task<void> handshake) {
  std::weak_ptr<CodexRPCTransport> weak = transport;
  // A server that accepted the connection but never answers would otherwise
  // hold every caller of ensureConnection.
  Timer limit = loop.runAfter(kInitializeLimit, [weak] {
    const auto stuck = weak.lock();
    if (!stuck) return;
    sharedSocketLog().error("codex app-server did not answer \"initialize\" in time; closing it");
    stuck->close();
  });
  co_await std::move(handshake);
  limit.cancel();
}

}  // namespace hx
