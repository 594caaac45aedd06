#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace hx::test {

// A private headless GNOME Wayland desktop for one test or fixture: its own
// runtime folder and home, a session bus, PipeWire with WirePlumber, and
// mutter with one virtual monitor and no X server. Each piece is waited for
// by what shows it ready (the bus's address, PipeWire's socket, mutter's
// Wayland socket and its remote-desktop names on the bus), never by a sleep;
// everything ends with the object.
class MutterSession {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
  };

  MutterSession();
  explicit MutterSession(Options options);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  const std::string& busAddress() const { return busAddress_; }
  const std::filesystem::path& runtimeFolder() const { return runtime_; }
  // The Wayland display's name in the runtime folder (WAYLAND_DISPLAY).
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // What a program of this desktop finds in its environment: the runtime
  // folder, the bus, the Wayland display and the session type.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Makes this process one of the desktop's programs (and drops DISPLAY).
  void setAsDefault() const;

  // False where mutter, PipeWire, WirePlumber or the bus daemon is missing;
  // tests then skip with this reason.
  static bool available();
  static constexpr const char* unavailableReason = "mutter, pipewire, wireplumber or dbus-daemon is not installed";

 private:
  pid_t start(const std::vector<std::string>& argv, const std::string& logName, int readyFd = -1);
  void stopAll();

  TempFolder folder_;
  std::filesystem::path runtime_;
  std::string busAddress_;
  std::string waylandDisplay_ = "halvix-wayland-0";
  std::vector<pid_t> children_;
};

// Runs `argv` with the desktop's environment (added to a clean PATH and
// HOME) and standard input and output on pipes; for clients of the desktop.
struct DesktopChild {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};
DesktopChild startDesktopChild(const MutterSession& session, const std::vector<std::string>& argv);

}  // namespace hx::test
