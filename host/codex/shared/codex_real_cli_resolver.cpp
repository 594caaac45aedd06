#include "host/codex/shared/codex_real_cli_resolver.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/codec/unicode_text.h"

namespace hx::CodexRealCLIResolver {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> trimmedSetting(const CodexEnvironment& environment, const char* name) {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string normalizedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::string out = fs::absolute(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool defaultIsExecutable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> defaultCandidates(const CodexEnvironment& environment) {
  std::vector<std::string> candidates;
  for (const char* name : {"HALVIX_REAL_CODEX_CLI", "CODEX_APP_RUNTIME_CLI_PATH"}) {
    if (auto value = trimmedSetting(environment, name)) candidates.push_back(std::move(*value));
  }
  const std::string home = CodexSharedServerPaths::userHomeFolder().string();
  candidates.insert(candidates.end(), {
                                          "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/"
                                          "Contents/MacOS/codex",
                                          "/Applications/Codex.app/Contents/Resources/codex",
                                          "/opt/homebrew/bin/codex",
                                          "/usr/local/bin/codex",
                                          home + "/.local/bin/codex",
                                          home + "/.bun/bin/codex",
                                          home + "/.local/node/bin/codex",
                                      });
  if (const auto path = environment.find("PATH"); path != environment.end()) {
    std::string_view rest = path->second;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') candidates.push_back(std::string(entry) + "/codex");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return candidates;
}

bool looksLikeShim(const std::string& normalized) {
  return endsWith(normalized, std::string("/") + CodexSharedServerPaths::shimFileName) ||
         endsWith(normalized, "/HalvixCodexShim");
}

std::optional<std::string> resolve(const std::optional<std::string>& excludedPath, const CodexEnvironment& environment,
                                   const std::optional<std::vector<std::string>>& candidates,
                                   const ExecutableTest& isExecutable) {
  std::set<std::string> excluded{normalizedPath(CodexSharedServerPaths::installedShimURL().string())};
  if (excludedPath && !excludedPath->empty()) excluded.insert(normalizedPath(*excludedPath));
  std::set<std::string> seen;
  for (const std::string& candidate : candidates ? *candidates : defaultCandidates(environment)) {
    if (candidate.empty()) continue;
    const std::string normalized = normalizedPath(candidate);
    if (excluded.count(normalized) != 0 || looksLikeShim(normalized)) continue;
    if (!seen.insert(normalized).second) continue;
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace hx::CodexRealCLIResolver
