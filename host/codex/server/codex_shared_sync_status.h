#pragma once

// Whether the Codex desktop app shares the host's app-server through the shim,
// as the host menu shows it.

#include <string>

namespace hx {

struct CodexSharedSyncStatus {
  enum class Kind { synced, desktopNeedsRestart, unavailable, readyDesktopClosed };

  Kind kind = Kind::unavailable;
  // synced: the desktop app's name; desktopNeedsRestart: its name and bundle;
  // unavailable: the reason.
  std::string name;
  std::string bundlePath;
  std::string reason;

  static CodexSharedSyncStatus synced(std::string desktopAppName);
  static CodexSharedSyncStatus desktopNeedsRestart(std::string appName, std::string bundlePath);
  static CodexSharedSyncStatus unavailable(std::string reason);
  static CodexSharedSyncStatus readyDesktopClosed();
  // The initial status, "Starting…" (with the one-character ellipsis).
  static CodexSharedSyncStatus starting();

  std::string label() const;
  bool needsDesktopRestart() const { return kind == Kind::desktopNeedsRestart; }

  friend bool operator==(const CodexSharedSyncStatus&, const CodexSharedSyncStatus&) = default;
};

}  // namespace hx
