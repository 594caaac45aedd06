#include "host/codex/server/codex_desktop_apps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/base/posix_file.h"
#include "host/codex/shared/detached_spawn.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

template <class F>
void forEachProcess(F&& visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (visit(static_cast<pid_t>(std::stoi(name)), entry.path())) return;
  }
}

}  // namespace

std::optional<RunningDesktopApp> ProcDesktopApps::findRunning() {
  std::optional<RunningDesktopApp> found;
  forEachProcess([&](pid_t pid, const fs::path& dir) {
    std::error_code ec;
    const fs::path executable = fs::read_symlink(dir / "exe", ec);
    if (ec) return false;
    fs::path bundle;
    for (const auto& component : executable) {
      bundle /= component;
      for (const char* bundleName : bundleNames) {
        if (component == bundleName) {
          const std::string folder = component.string();
          found = RunningDesktopApp{pid, folder.substr(0, folder.size() - 4), bundle.string(), executable.string()};
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

void ProcDesktopApps::requestQuit(const RunningDesktopApp& app) { ::kill(app.pid, SIGTERM); }

bool ProcDesktopApps::isTerminated(const RunningDesktopApp& app) {
  ::waitpid(app.pid, nullptr, WNOHANG);
  if (::kill(app.pid, 0) != 0) return errno == ESRCH;
  // A process that is only a zombie has ended.
  // A process that ended meanwhile has no entry left to read.
  const std::string text = readWholeFile("/proc/" + std::to_string(app.pid) + "/stat").value_or("");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

void ProcDesktopApps::open(const RunningDesktopApp& app, const std::map<std::string, std::string>& environment) {
  CodexEnvironment merged = codexProcessEnvironment();
  for (const auto& [key, value] : environment) merged[key] = value;
  // The app lives on after the host.
  spawnInNewSession(app.executable, {}, merged);
}

bool anyProcessCommandLineContains(const std::string& text) {
  bool found = false;
  const pid_t self = ::getpid();
  forEachProcess([&](pid_t pid, const fs::path& dir) {
    if (pid == self) return false;
    // Processes end while the list is read: theirs reads as empty.
    std::string line = readWholeFile(dir / "cmdline").value_or("");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    found = line.find(text) != std::string::npos;
    return found;
  });
  return found;
}

}  // namespace hx
