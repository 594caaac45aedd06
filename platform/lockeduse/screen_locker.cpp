#include "platform/lockeduse/screen_locker.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger lockerLog("lockeduse.locker");

// The real user of a process, from the "Uid:" line of its status.
std::optional<uid_t> realUserOf(const std::string& pid) {
  const auto status = readWholeFile("/proc/" + pid + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(status->c_str() + at + 5, &end, 10);
  if (end == status->c_str() + at + 5) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// The value of the variable `name` in the environment a process started
// with.
std::optional<std::string> environmentValue(const std::string& pid, std::string_view name) {
  const auto environment = readWholeFile("/proc/" + pid + "/environ");
  if (!environment) return std::nullopt;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

struct Process {
  std::filesystem::path program;
  ScreenLocker::Instance instance;
};

// The processes of `user` on an X display whose program `matches`.
template <typename Match>
std::vector<Process> processesOf(uid_t user, const Match& matches) {
  std::vector<Process> out;
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", code)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (linkError || !matches(exe)) continue;
    if (realUserOf(pid) != user) continue;
    auto display = environmentValue(pid, "DISPLAY");
    if (!display) continue;
    out.push_back(
        Process{exe, ScreenLocker::Instance{static_cast<pid_t>(std::stol(pid)), std::move(*display),
                                            environmentValue(pid, "XAUTHORITY")}});
  }
  return out;
}

// The display without its screen number (":0.1" is display ":0").
std::string_view displayOnly(std::string_view name) {
  const auto colon = name.rfind(':');
  const auto dot = name.rfind('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) return name;
  return name.substr(0, dot);
}

}  // namespace

std::filesystem::path ScreenLocker::settingPath() {
  return std::filesystem::path(HX_INSTALL_SYSCONFDIR) / "screen-locker.json";
}

std::optional<ScreenLocker> ScreenLocker::load(const std::filesystem::path& path, uid_t owner) {
  if (auto fault = installedChainFault(path, owner)) {
    lockerLog.info("no usable screen locker setting: " + *fault);
    return std::nullopt;
  }
  const auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  try {
    const Json json = parseJson(*text);
    JsonObjectReader r(json, "ScreenLocker");
    ScreenLocker locker{r.required<std::string>("program"),
                        r.optional<std::vector<std::string>>("arguments").value_or(std::vector<std::string>{})};
    if (!locker.program.is_absolute()) throw DecodeError("the locker's program must be an absolute path");
    return locker;
  } catch (const DecodeError& e) {
    lockerLog.warning("cannot read the screen locker setting " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

std::vector<ScreenLocker::Instance> ScreenLocker::instancesFor(uid_t user) const {
  std::error_code code;
  const auto wanted = std::filesystem::weakly_canonical(program, code);
  if (code) return {};
  std::vector<Instance> out;
  for (auto& process :
       processesOf(user, [&](const std::filesystem::path& exe) { return exe == wanted; })) {
    out.push_back(std::move(process.instance));
  }
  return out;
}

std::vector<pid_t> ScreenLocker::runningFor(uid_t user, const std::string& display) const {
  std::vector<pid_t> out;
  for (const Instance& instance : instancesFor(user)) {
    if (instance.display == display) out.push_back(instance.pid);
  }
  return out;
}

const std::vector<std::string>& ScreenLocker::knownPrograms() {
  static const std::vector<std::string> names = {"i3lock",  "xsecurelock", "slock",    "xlock",
                                                 "xtrlock", "alock",       "slimlock", "sflock"};
  return names;
}

std::optional<std::string> ScreenLocker::knownRunning(uid_t user, const std::string& display) {
  const auto& known = knownPrograms();
  const auto isKnown = [&](const std::filesystem::path& exe) {
    return std::find(known.begin(), known.end(), exe.filename().string()) != known.end();
  };
  for (const Process& process : processesOf(user, isKnown)) {
    if (displayOnly(process.instance.display) == displayOnly(display))
      return process.program.filename().string();
  }
  return std::nullopt;
}

}  // namespace hx::lockeduse
