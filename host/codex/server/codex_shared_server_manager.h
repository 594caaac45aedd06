#pragma once

// The host's side of sharing one Codex app-server with the Codex desktop app:
// it installs the shim in the host's own folder, publishes its path as
// CODEX_CLI_PATH to the user's session (the systemd user manager's
// environment, where one runs), keeps a status for the host menu, restarts
// the desktop app so that it picks the shim up, and has the shim start the
// shared server when the broker wants it.
//
// Lives on the model loop; blocking work (copies, probes, /proc scans) runs
// off it and comes back before any field changes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "host/codex/server/codex_desktop_apps.h"
#include "host/codex/server/codex_shared_sync_status.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexSharedServerManager {
 public:
  static constexpr Seconds kMonitorPeriod{5.0};
  static constexpr double kStatusProbeTimeout = 0.5;
  // How long the host waits for the shim's ensure-daemon run before it stops
  // it and uses a private app-server instead.
  static constexpr Seconds kEnsureDaemonLimit{15.0};
  static constexpr const char* kMissingHelper = "Missing Codex helper.";

  struct Options {
    // The shim shipped with the host (none when it is not an executable
    // file); default: <dir of this executable>/../libexec/halvix/
    // HalvixCodexShim, else HalvixCodexShim beside it.
    std::optional<std::filesystem::path> appShim;
    // Publishes CODEX_CLI_PATH to the session; default: systemctl --user
    // set-environment, when a user manager runs.
    std::function<Task<void>(EventLoop&, std::string path)> publish;
  };

  CodexSharedServerManager(EventLoop& loop, std::shared_ptr<CodexDesktopApps> desktopApps, Options options = {});
  ~CodexSharedServerManager();
  CodexSharedServerManager(const CodexSharedServerManager&) = delete;
  CodexSharedServerManager& operator=(const CodexSharedServerManager&) = delete;

  // Observable state; `onChanged` runs after each change.
  const CodexSharedSyncStatus& status() const { return status_; }
  bool isRestartingDesktop() const { return isRestartingDesktop_; }
  const std::optional<std::string>& installedShimPath() const { return installedShimPath_; }
  const std::optional<std::string>& lastErrorMessage() const { return lastErrorMessage_; }
  std::function<void()> onChanged;

  // Installs and publishes the shim, sets the first status and starts the
  // 5-second monitor; a second call only refreshes.
  void activate();
  void refreshStatus();
  // Quits the desktop app and opens it again with the shim; see the restart
  // texts in lastErrorMessage.
  Task<bool> restartDesktop();

  // The status from a shim path and the desktop app; blocking.
  static CodexSharedSyncStatus evaluateStatus(const std::optional<std::string>& shimPath,
                                              const std::optional<RunningDesktopApp>& desktopApp);
  // Copies the shim to the install place when it differs (size, SHA-256);
  // gives the installed path. Blocking; throws with the text to show.
  static std::string installShim(const std::optional<std::filesystem::path>& appShim);
  static bool shimNeedsInstall(const std::filesystem::path& source, const std::filesystem::path& target);
  static std::optional<std::filesystem::path> defaultAppShim();
  // The installed shim when executable, else the shipped one.
  static std::optional<std::string> currentShimPath(const std::optional<std::filesystem::path>& appShim);
  // Makes sure the shared server answers: at once, or after the shim's
  // ensure-daemon run (stopped when it takes longer than kEnsureDaemonLimit).
  static Task<bool> ensureSharedDaemonRunning(EventLoop& loop, std::vector<std::string> extraArguments,
                                              std::optional<std::filesystem::path> appShim = std::nullopt);
  // systemctl --user set-environment CODEX_CLI_PATH=path, when a user manager runs.
  static Task<void> publishToUserManager(EventLoop& loop, std::string path);

 private:
  Task<void> setup();
  void startMonitor();
  void changed();

  EventLoop& loop_;
  std::shared_ptr<CodexDesktopApps> desktopApps_;
  Options options_;
  CodexSharedSyncStatus status_ = CodexSharedSyncStatus::starting();
  bool isRestartingDesktop_ = false;
  std::optional<std::string> installedShimPath_;
  std::optional<std::string> lastErrorMessage_;
  bool activated_ = false;
  Timer monitor_;
  std::vector<TaskHandle> tasks_;
  Lifetime lifetime_;
};

}  // namespace hx
