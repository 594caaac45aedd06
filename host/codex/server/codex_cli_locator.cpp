#include "host/codex/server/codex_cli_locator.h"

#include <cstdlib>
#include <filesystem>

#include "host/codex/shared/codex_real_cli_resolver.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

const CodexExecutableTest& orDefault(const CodexExecutableTest& test) {
  static const CodexExecutableTest fallback = CodexRealCLIResolver::defaultIsExecutable;
  return test ? test : fallback;
}

}  // namespace

std::vector<std::string> defaultCodexCLICandidates() {
  const std::string home = CodexSharedServerPaths::userHomeFolder().string();
  std::vector<std::string> candidates{
      "/opt/homebrew/bin/codex",
      "/usr/local/bin/codex",
      home + "/.local/bin/codex",
      "/Applications/Codex.app/Contents/Resources/codex",
      "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
      home + "/.bun/bin/codex",
      home + "/.local/node/bin/codex",
  };
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') candidates.push_back(std::string(entry) + "/codex");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::optional<std::string> firstUsableCodexCLIPath(const std::vector<std::string>& candidates,
                                                   const CodexExecutableTest& isExecutable) {
  const std::string shim = CodexRealCLIResolver::normalizedPath(CodexSharedServerPaths::installedShimURL().string());
  for (const auto& candidate : candidates) {
    const std::string canonical = CodexRealCLIResolver::normalizedPath(candidate);
    if (canonical == shim || CodexRealCLIResolver::looksLikeShim(canonical)) continue;
    if (orDefault(isExecutable)(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> preferredCodexCLIPath(const std::vector<std::string>& candidates,
                                                 const std::optional<std::set<std::string>>& runningBundles,
                                                 const CodexExecutableTest& isExecutable) {
  std::vector<std::string> desktop;
  for (const auto& candidate : candidates) {
    if ((startsWith(candidate, "/Applications/Codex.app/") || startsWith(candidate, "/Applications/ChatGPT.app/")) &&
        orDefault(isExecutable)(candidate)) {
      desktop.push_back(candidate);
    }
  }
  if (desktop.empty()) return firstUsableCodexCLIPath(candidates, isExecutable);
  const std::set<std::string> running = runningBundles ? *runningBundles : runningApplicationBundles();
  for (const auto& candidate : desktop) {
    for (const auto& bundle : running) {
      if (startsWith(candidate, bundle + "/Contents/")) return candidate;
    }
  }
  return desktop.front();
}

std::set<std::string> runningApplicationBundles() {
  std::set<std::string> bundles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (linkError) continue;
    std::filesystem::path bundle;
    for (const auto& component : executable) {
      bundle /= component;
      const std::string text = component.string();
      if (text.size() > 4 && text.compare(text.size() - 4, 4, ".app") == 0) {
        bundles.insert(bundle.string());
        break;
      }
    }
  }
  return bundles;
}

}  // namespace hx
