#pragma once

// The Codex desktop app as the shared-server manager sees it: whether one
// runs, asking it to quit, and opening it again with an environment of our
// choosing. Linux has no application registry; ProcDesktopApps recognises the
// app from /proc, tests use a fake.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hx {

struct RunningDesktopApp {
  pid_t pid = 0;
  std::string name;        // shown in messages: the bundle folder's name without ".app"
  std::string bundlePath;  // ".../Codex.app"
  std::string executable;  // what runs, to open it again

  friend bool operator==(const RunningDesktopApp&, const RunningDesktopApp&) = default;
};

class CodexDesktopApps {
 public:
  // Bundle folder names that make a process the desktop app.
  static constexpr const char* bundleNames[] = {"ChatGPT.app", "Codex.app"};

  virtual ~CodexDesktopApps() = default;
  virtual std::optional<RunningDesktopApp> findRunning() = 0;
  // The normal request to end (not a forced one).
  virtual void requestQuit(const RunningDesktopApp& app) = 0;
  virtual bool isTerminated(const RunningDesktopApp& app) = 0;
  // Starts the app again with `environment` added to the host's. Throws
  // with the reason when it cannot be started.
  virtual void open(const RunningDesktopApp& app, const std::map<std::string, std::string>& environment) = 0;
};

// Finds the app by the executable of running processes (a path component
// that is one of the bundle names, compared as text), asks it to quit with
// SIGTERM and opens it as a detached process.
class ProcDesktopApps final : public CodexDesktopApps {
 public:
  std::optional<RunningDesktopApp> findRunning() override;
  void requestQuit(const RunningDesktopApp& app) override;
  bool isTerminated(const RunningDesktopApp& app) override;
  void open(const RunningDesktopApp& app, const std::map<std::string, std::string>& environment) override;
};

// Whether some process's command line contains `text` literally (the shim's
// path: a client of the shared server through the shim).
bool anyProcessCommandLineContains(const std::string& text);

}  // namespace hx
