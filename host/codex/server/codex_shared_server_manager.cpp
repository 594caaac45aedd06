#include "host/codex/server/codex_shared_server_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/base/posix_file.h"
#include "core/codec/uuid.h"
#include "core/trust/crypto.h"
#include "host/codex/shared/codex_real_cli_resolver.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

// Waits of the desktop restart. Converted here, at compile time: a
// floating-point conversion inside the coroutine sends GCC 12's
// float-cast-overflow instrumentation into a very long compile.
constexpr nanoseconds kQuitWait = std::chrono::duration_cast<nanoseconds>(Seconds(6));
constexpr nanoseconds kQuitPoll = std::chrono::duration_cast<nanoseconds>(Seconds(0.15));
constexpr nanoseconds kSyncWait = std::chrono::duration_cast<nanoseconds>(Seconds(10));
constexpr nanoseconds kSyncPoll = std::chrono::duration_cast<nanoseconds>(Seconds(0.35));

const Logger& logger() {
  static const Logger log("codex-shared-sync");
  return log;
}

// The text an error is shown with: the system's text for a file-system
// error, the error's own text otherwise.
std::string describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

bool isExecutableFile(const fs::path& path) { return CodexRealCLIResolver::defaultIsExecutable(path.string()); }


// The blocking steps as tasks. Plain functions on purpose: GCC 12 mishandles
// a lambda with captured strings or paths written inside a coroutine body (it
// frees the captures twice), so the closures are made out here.
Task<std::string> installShimOffLoop(std::optional<fs::path> appShim) {
  return offLoop([appShim = std::move(appShim)] { return CodexSharedServerManager::installShim(appShim); });
}

Task<CodexSharedSyncStatus> evaluateStatusOffLoop(std::optional<std::string> shim,
                                                  std::optional<RunningDesktopApp> desktop) {
  return offLoop([shim = std::move(shim), desktop = std::move(desktop)] {
    return CodexSharedServerManager::evaluateStatus(shim, desktop);
  });
}

Task<bool> probeOffLoop(std::string socket, double timeout) {
  return offLoop([socket = std::move(socket), timeout] { return CodexUnixWebSocketClient::probe(socket, timeout); });
}

}  // namespace

CodexSharedServerManager::CodexSharedServerManager(EventLoop& loop, std::shared_ptr<CodexDesktopApps> desktopApps,
                                                   Options options)
    : loop_(loop), desktopApps_(std::move(desktopApps)), options_(std::move(options)) {
  if (!options_.appShim) options_.appShim = defaultAppShim();
  if (!options_.publish) options_.publish = publishToUserManager;
}

CodexSharedServerManager::~CodexSharedServerManager() {
  // A task resumed after this only finds itself cancelled.
  for (const auto& task : tasks_) task.cancel();
}

void CodexSharedServerManager::changed() {
  if (onChanged) onChanged();
}

void CodexSharedServerManager::activate() {
  if (std::getenv("XCTestConfigurationFilePath") != nullptr) return;
  if (activated_) {
    refreshStatus();
    return;
  }
  activated_ = true;
  tasks_.push_back(spawn(loop_, "codex shared setup", [this]() -> Task<void> { co_await setup(); }));
  startMonitor();
}

Task<void> CodexSharedServerManager::setup() {
  std::optional<std::string> installed;
  std::optional<std::string> error;
  try {
    installed = co_await installShimOffLoop(options_.appShim);
    co_await options_.publish(loop_, *installed);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& failure) {
    error = describe(failure);
  }
  const auto desktop = desktopApps_->findRunning();
  std::optional<std::string> shim = installed;
  if (!installed && isExecutableFile(CodexSharedServerPaths::installedShimURL())) {
    shim = CodexSharedServerPaths::installedShimURL().string();
  }
  const auto status = co_await evaluateStatusOffLoop(shim, desktop);
  installedShimPath_ = shim;
  lastErrorMessage_ = error;
  status_ = installed || shim ? status : CodexSharedSyncStatus::unavailable(*error);
  changed();
}

void CodexSharedServerManager::refreshStatus() {
  std::optional<std::string> shim = installedShimPath_;
  if (!shim && isExecutableFile(CodexSharedServerPaths::installedShimURL())) {
    shim = CodexSharedServerPaths::installedShimURL().string();
  }
  const auto desktop = desktopApps_->findRunning();
  std::erase_if(tasks_, [](const TaskHandle& task) { return task.done(); });
  tasks_.push_back(spawn(loop_, "codex shared status", [this, shim, desktop]() -> Task<void> {
    status_ = co_await evaluateStatusOffLoop(shim, desktop);
    changed();
  }));
}

void CodexSharedServerManager::startMonitor() {
  monitor_ = loop_.runAfter(kMonitorPeriod, lifetime_.guard([this] {
    if (!isRestartingDesktop_) refreshStatus();
    startMonitor();
  }));
}

CodexSharedSyncStatus CodexSharedServerManager::evaluateStatus(const std::optional<std::string>& shimPath,
                                                               const std::optional<RunningDesktopApp>& desktopApp) {
  if (!shimPath || !isExecutableFile(*shimPath)) return CodexSharedSyncStatus::unavailable("Helper not ready");
  const CodexEnvironment environment = codexProcessEnvironment();
  if (!CodexRealCLIResolver::resolve(*shimPath, environment)) {
    return CodexSharedSyncStatus::unavailable("Codex CLI not found");
  }
  if (!desktopApp) return CodexSharedSyncStatus::readyDesktopClosed();
  const auto needsRestart = CodexSharedSyncStatus::desktopNeedsRestart(desktopApp->name, desktopApp->bundlePath);
  if (!CodexUnixWebSocketClient::probe(CodexSharedServerPaths::socketURL(environment).string(),
                                       kStatusProbeTimeout)) {
    return needsRestart;
  }
  if (const auto metadata = CodexSharedServerPaths::readMetadata(environment);
      metadata && metadata->hasDesktopPipe && metadata->desktopPipePath && fs::exists(*metadata->desktopPipePath)) {
    return CodexSharedSyncStatus::synced(desktopApp->name);
  }
  if (anyProcessCommandLineContains(*shimPath)) return CodexSharedSyncStatus::synced(desktopApp->name);
  return needsRestart;
}

std::optional<fs::path> CodexSharedServerManager::defaultAppShim() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (const fs::path& candidate : {installedProgramPath("HalvixCodexShim"), self.parent_path() / "HalvixCodexShim"}) {
    if (isExecutableFile(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::optional<std::string> CodexSharedServerManager::currentShimPath(const std::optional<fs::path>& appShim) {
  const fs::path installed = CodexSharedServerPaths::installedShimURL();
  if (isExecutableFile(installed)) return installed.string();
  const auto shipped = appShim ? appShim : defaultAppShim();
  if (shipped && isExecutableFile(*shipped)) return shipped->string();
  return std::nullopt;
}

bool CodexSharedServerManager::shimNeedsInstall(const fs::path& source, const fs::path& target) {
  if (!isExecutableFile(target)) return true;
  const auto a = readWholeFile(source);
  const auto b = readWholeFile(target);
  if (!a || !b || a->size() != b->size()) return true;
  return crypto::sha256(bytesOf(*a)) != crypto::sha256(bytesOf(*b));
}

std::string CodexSharedServerManager::installShim(const std::optional<fs::path>& appShim) {
  const fs::path target = CodexSharedServerPaths::installedShimURL();
  if (!appShim || !isExecutableFile(*appShim)) {
    if (isExecutableFile(target)) return target.string();
    throw Error(kMissingHelper);
  }
  CodexSharedServerPaths::createPrivateDirectory(target.parent_path());
  if (!shimNeedsInstall(*appShim, target)) return target.string();
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + Uuid::random().toString());
  fs::copy_file(*appShim, temporary, fs::copy_options::overwrite_existing);
  fs::permissions(temporary, static_cast<fs::perms>(0755));
  fs::rename(temporary, target);
  fs::permissions(target, static_cast<fs::perms>(0755));
  return target.string();
}

Task<void> CodexSharedServerManager::publishToUserManager(EventLoop& loop, std::string path) {
  // Without a user manager there is no session environment to publish to.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || !fs::exists(fs::path(runtime) / "systemd" / "private")) co_return;
  ChildProcessOptions options;
  options.program = fs::exists("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl";
  options.arguments = {"--user", "set-environment", "CODEX_CLI_PATH=" + path};
  options.environment = currentEnvironment();
  ChildProcess child;
  try {
    child = ChildProcess::start(loop, std::move(options));
  } catch (const ChildProcessError& error) {
    logger().error(std::string("systemctl --user set-environment CODEX_CLI_PATH failed: ") + error.what());
    co_return;
  }
  const ExitStatus status = co_await child.wait();
  if (!status.succeeded()) {
    logger().error("systemctl --user set-environment CODEX_CLI_PATH exited with " + std::to_string(status.code));
  }
}

Task<bool> CodexSharedServerManager::ensureSharedDaemonRunning(EventLoop& loop, std::vector<std::string> extraArguments,
                                                               std::optional<fs::path> appShim) {
  const std::string socket = CodexSharedServerPaths::socketURL(codexProcessEnvironment()).string();
  if (co_await probeOffLoop(socket, 0.6)) co_return true;
  const auto shim = currentShimPath(appShim);
  if (!shim) co_return false;

  ChildProcessOptions options;
  options.program = *shim;
  options.arguments = {"--ensure-daemon"};
  options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
  options.environment = currentEnvironment();
  options.input = ChildProcessOptions::Stream::inherit;
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildProcess child;
  try {
    child = ChildProcess::start(loop, std::move(options));
  } catch (const ChildProcessError& error) {
    logger().error(std::string("ensureSharedDaemonRunning failed: ") + error.what());
    co_return false;
  }
  // The shim's own limits are about 8 s for a start and 15 s for its lock; a
  // shim still running past this is stuck, and the broker goes private.
  bool stopped = false;
  Timer limit = loop.runAfter(kEnsureDaemonLimit, [&] {
    stopped = true;
    child.stop();
  });
  const ExitStatus status = co_await child.wait();
  limit.cancel();
  if (stopped) {
    logger().warning("ensureSharedDaemonRunning: the shim did not finish in time and was stopped");
    co_return false;
  }
  if (!status.succeeded()) co_return false;
  co_return co_await probeOffLoop(socket, 1.0);
}

Task<bool> CodexSharedServerManager::restartDesktop() {
  if (isRestartingDesktop_) co_return false;
  isRestartingDesktop_ = true;
  lastErrorMessage_.reset();
  changed();
  const auto finish = [this](bool result) {
    isRestartingDesktop_ = false;
    changed();
    return result;
  };

  std::string installed;
  try {
    installed = co_await installShimOffLoop(options_.appShim);
    co_await options_.publish(loop_, installed);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& failure) {
    lastErrorMessage_ = describe(failure);
    refreshStatus();
    co_return finish(false);
  }
  installedShimPath_ = installed;

  const auto app = desktopApps_->findRunning();
  if (!app) {
    refreshStatus();
    co_return finish(true);
  }
  desktopApps_->requestQuit(*app);
  const MonotonicTime quitDeadline = loop_.now() + kQuitWait;
  while (!desktopApps_->isTerminated(*app) && loop_.now() < quitDeadline) {
    co_await sleepFor(loop_, kQuitPoll);
  }
  if (!desktopApps_->isTerminated(*app)) {
    lastErrorMessage_ = "Close " + app->name + " and reopen it.";
    refreshStatus();
    co_return finish(false);
  }
  try {
    desktopApps_->open(*app, {{"CODEX_CLI_PATH", installed}});
  } catch (const std::exception& failure) {
    lastErrorMessage_ = "Couldn't restart " + app->name + ": " + describe(failure);
    refreshStatus();
    co_return finish(false);
  }
  const MonotonicTime syncDeadline = loop_.now() + kSyncWait;
  while (loop_.now() < syncDeadline) {
    const auto running = desktopApps_->findRunning();
    status_ = co_await evaluateStatusOffLoop(installed, running);
    changed();
    if (status_.kind == CodexSharedSyncStatus::Kind::synced) co_return finish(true);
    co_await sleepFor(loop_, kSyncPoll);
  }
  const auto last = status_.kind;
  refreshStatus();
  co_return finish(last == CodexSharedSyncStatus::Kind::synced ||
                   last == CodexSharedSyncStatus::Kind::readyDesktopClosed);
}

}  // namespace hx
