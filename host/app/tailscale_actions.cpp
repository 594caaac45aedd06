#include "host/app/tailscale_actions.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "core/base/posix_file.h"
#include "core/codec/desktop_entry.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/codex/shared/detached_spawn.h"
#include "platform/runtime/log.h"

namespace hx::TailscaleActions {
namespace {

const Logger actionsLog("app.tailscale");

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> splitColons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The value of `key` in the "[Desktop Entry]" group; nothing for an entry
// marked deleted ("Hidden=true").
std::optional<std::string> entryValue(const std::string& text, std::string_view key) {
  std::optional<std::string> value;
  bool inEntry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    if (line == "Hidden=true") return std::nullopt;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=' && !value) {
      value = std::string(line.substr(key.size() + 1));
    }
  }
  return value;
}

// A program name without a slash is looked up in PATH.
std::optional<std::string> resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const auto& folder : splitColons(environmentValue("PATH"))) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void startDetached(const std::vector<std::string>& arguments, std::string_view what) {
  if (arguments.empty()) return;
  const auto program = resolveProgram(arguments.front());
  if (!program) {
    actionsLog.warning(std::string(what) + ": " + arguments.front() + " not found");
    return;
  }
  try {
    spawnInNewSession(*program, {arguments.begin() + 1, arguments.end()}, codexProcessEnvironment());
  } catch (const std::exception& e) {
    actionsLog.warning(std::string(what) + ": " + e.what());
  }
}

}  // namespace

std::vector<std::filesystem::path> dataFolders() {
  std::vector<std::filesystem::path> folders;
  const std::string home = environmentValue("XDG_DATA_HOME");
  if (!home.empty()) {
    folders.emplace_back(home);
  } else if (!environmentValue("HOME").empty()) {
    folders.push_back(std::filesystem::path(environmentValue("HOME")) / ".local/share");
  }
  std::string dirs = environmentValue("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (const auto& dir : splitColons(dirs)) folders.emplace_back(dir);
  return folders;
}

std::optional<std::vector<std::string>> findApplication(const std::vector<std::filesystem::path>& folders,
                                                        const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    for (const auto& folder : folders) {
      // The first folder holding the ID decides, even when it hides it.
      const auto text = readWholeFile(folder / "applications" / (id + ".desktop"));
      if (!text) continue;
      const auto exec = entryValue(*text, "Exec");
      if (!exec) break;
      auto arguments = DesktopEntry::execArguments(DesktopEntry::unescapedString(*exec));
      if (!arguments || arguments->empty()) {
        actionsLog.warning("desktop entry " + id + " has an unusable Exec line");
        break;
      }
      return arguments;
    }
  }
  return std::nullopt;
}

void openTailscale() {
  const auto arguments =
      findApplication(dataFolders(), std::vector<std::string>(applicationIDs.begin(), applicationIDs.end()));
  if (arguments) {
    startDetached(*arguments, "Tailscale not opened");
    return;
  }
  openDownloadPage();
}

void openDownloadPage() { startDetached({"xdg-open", std::string(downloadURL)}, "download page not opened"); }

}  // namespace hx::TailscaleActions
