#include "host/codex/server/codex_shared_sync_status.h"

#include <utility>

namespace hx {

CodexSharedSyncStatus CodexSharedSyncStatus::synced(std::string desktopAppName) {
  return {Kind::synced, std::move(desktopAppName), {}, {}};
}

CodexSharedSyncStatus CodexSharedSyncStatus::desktopNeedsRestart(std::string appName, std::string bundlePath) {
  return {Kind::desktopNeedsRestart, std::move(appName), std::move(bundlePath), {}};
}

CodexSharedSyncStatus CodexSharedSyncStatus::unavailable(std::string reason) {
  return {Kind::unavailable, {}, {}, std::move(reason)};
}

CodexSharedSyncStatus CodexSharedSyncStatus::readyDesktopClosed() { return {Kind::readyDesktopClosed, {}, {}, {}}; }

CodexSharedSyncStatus CodexSharedSyncStatus::starting() { return unavailable("Starting\u2026"); }

std::string CodexSharedSyncStatus::label() const {
  switch (kind) {
    case Kind::synced:
      return "Shared";
    case Kind::desktopNeedsRestart:
      return "Restart Codex to connect";
    case Kind::unavailable:
      return reason;
    case Kind::readyDesktopClosed:
      return "Ready";
  }
  return reason;
}

}  // namespace hx
