#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hx::lockeduse {

// The screen locker the installer configured for remote unlock (the one
// whose PAM stack holds Halvix's unlock module), shared as a root-owned
// setting: {"program": "/usr/bin/i3lock", "arguments": []}. Its command
// returns once the screen is locked, leaving the locker running (i3lock's
// own behaviour without -n).
struct ScreenLocker {
  std::filesystem::path program;
  std::vector<std::string> arguments;

  // The installed setting's place.
  static std::filesystem::path settingPath();
  // Reads the setting at `path`; nothing when it is missing, malformed, or
  // it or a folder above it is not owned by `owner` or is writable by
  // others: a setting a user could change cannot say what counts as locked.
  static std::optional<ScreenLocker> load(const std::filesystem::path& path, uid_t owner = 0);

  // One running process of this locker and where it draws: the DISPLAY and
  // XAUTHORITY of the environment it started with.
  struct Instance {
    pid_t pid = 0;
    std::string display;
    std::optional<std::string> authority;
  };
  // The processes of this locker that run as `user` on an X display,
  // matched literally through /proc: the program the process runs, and a
  // DISPLAY in its environment.
  std::vector<Instance> instancesFor(uid_t user) const;
  // Those on the X display `display`.
  std::vector<pid_t> runningFor(uid_t user, const std::string& display) const;

  // The lockers known by their program's file name, for a desktop that
  // configured none for Halvix: each runs only while the screen is locked
  // (daemons that lock on demand, such as xss-lock or xscreensaver, are
  // not among them).
  static const std::vector<std::string>& knownPrograms();
  // The name of a known locker running as `user` on the X display
  // `display` (":0" and ":0.0" are one display).
  static std::optional<std::string> knownRunning(uid_t user, const std::string& display);

  friend bool operator==(const ScreenLocker&, const ScreenLocker&) = default;
};

}  // namespace hx::lockeduse
