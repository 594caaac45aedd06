#include "host/codex/shared/codex_desktop_launch_augmenter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/codec/shell_quote.h"

namespace hx::CodexDesktopLaunchAugmenter {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An optional sign, then digits only; anything else, an empty text, a value
// out of range or a negative count gives 0, so entries are never numbered
// below 0.
int gitConfigCount(const CodexEnvironment& environment) {
  const auto it = environment.find("GIT_CONFIG_COUNT");
  if (it == environment.end()) return 0;
  std::string_view text = it->second;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 9) return 0;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? 0 : value;
}

std::string endpoint(const char* host) { return std::string("https://") + host + "/backend-api/codex/sites/git/"; }

bool shellLiteral(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@%:,=").find(c) != std::string_view::npos;
}

}  // namespace

bool defaultFileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<fs::path> appBundleResourcesURL(const std::string& executablePath) {
  const fs::path standardized = fs::absolute(executablePath).lexically_normal();
  std::vector<fs::path> components(standardized.begin(), standardized.end());
  for (std::size_t i = 0; i + 2 < components.size(); ++i) {
    if (endsWith(components[i].string(), ".app") && components[i + 1] == "Contents" &&
        components[i + 2] == "Resources") {
      fs::path out;
      for (std::size_t j = 0; j <= i + 2; ++j) out /= components[j];
      return out;
    }
  }
  return std::nullopt;
}

bool hasMCPLaunchCwd(const std::vector<std::string>& arguments, const std::string& name) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--mcp-launch-cwd" && arguments[i + 1] == name) return true;
  }
  return false;
}

fs::path runtimeGitPath(const fs::path& homeFolder) {
  return homeFolder / ".cache/codex-runtimes/codex-primary-runtime/dependencies/bin/fallback/git";
}

std::string gitCredentialHelperCommand(const std::string& realCLIPath) {
  const bool literal = std::all_of(realCLIPath.begin(), realCLIPath.end(), shellLiteral);
  const bool spacesOnly =
      std::all_of(realCLIPath.begin(), realCLIPath.end(), [](char c) { return c == ' ' || shellLiteral(c); });
  std::string quoted;
  if (literal) {
    quoted = realCLIPath;
  } else if (spacesOnly) {
    quoted = "\"" + realCLIPath + "\"";
  } else {
    quoted = shellQuoted(realCLIPath);
  }
  return "!exec " + quoted + " git-credential";
}

AugmentedLaunch augment(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                        const CodexEnvironment& environment, const std::string& socketPath, const fs::path& homeFolder,
                        const FileExists& fileExists) {
  AugmentedLaunch launch;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--stdio") continue;
    if (argument == "--listen") {
      ++i;
      continue;
    }
    if (startsWith(argument, "--listen=")) continue;
    launch.arguments.push_back(argument);
  }
  if (!contains(launch.arguments, "app-server")) launch.arguments.push_back("app-server");
  const bool hasPlugin = contains(launch.arguments, "--plugin-mcp-launch-cwd");
  const bool hasNodeRepl = hasMCPLaunchCwd(launch.arguments, "node_repl");
  const bool hasArtifact = hasMCPLaunchCwd(launch.arguments, "artifact_session");

  launch.environment = environment;
  launch.environment.erase("CODEX_CLI_PATH");
  launch.environment["CODEX_APP_RUNTIME_CLI_PATH"] = realCLIPath;

  const std::string codexHome = CodexSharedServerPaths::codexHome(environment).string();
  if (const auto resources = appBundleResourcesURL(realCLIPath)) {
    const std::string node = (*resources / "cua_node/bin/node").string();
    const std::string repl = (*resources / "cua_node/bin/node_repl").string();
    if (fileExists(node)) launch.environment.try_emplace("CODEX_MCP_NODE_PATH", node);
    if (fileExists(repl)) {
      auto& out = launch.arguments;
      if (!hasPlugin) {
        out.insert(out.end(),
                   {"--plugin-mcp-launch-cwd", "unified-computer-use@openai-bundled", "cua_repl", codexHome});
      }
      if (!hasNodeRepl) out.insert(out.end(), {"--mcp-launch-cwd", "node_repl", repl, codexHome});
      if (!hasArtifact) out.insert(out.end(), {"--mcp-launch-cwd", "artifact_session", repl, codexHome});
    }
  }

  const std::string git = runtimeGitPath(homeFolder).string();
  if (fileExists(git)) {
    launch.environment.try_emplace("CODEX_APP_RUNTIME_GIT_PATH", git);
    const int count = gitConfigCount(environment);
    const std::string marker = std::string(serviceGitHost) + "/backend-api/codex/sites/git/";
    bool present = false;
    for (int i = 0; i < count && !present; ++i) {
      const auto key = environment.find("GIT_CONFIG_KEY_" + std::to_string(i));
      present = key != environment.end() && key->second.find(marker) != std::string::npos;
    }
    if (!present) {
      const std::string helper = gitCredentialHelperCommand(realCLIPath);
      std::vector<std::pair<std::string, std::string>> entries;
      for (const char* host : {serviceGitHost, stagingGitHost}) {
        const std::string url = endpoint(host);
        entries.insert(entries.end(), {
                                          {"credential." + url + ".helper", ""},
                                          {"credential." + url + ".helper", helper},
                                          {"credential." + url + ".useHttpPath", "true"},
                                          {"http." + url + ".proactiveAuth", "auto"},
                                          {"http." + url + ".followRedirects", "false"},
                                      });
      }
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string index = std::to_string(count + static_cast<int>(k));
        launch.environment["GIT_CONFIG_KEY_" + index] = entries[k].first;
        launch.environment["GIT_CONFIG_VALUE_" + index] = entries[k].second;
      }
      launch.environment["GIT_CONFIG_COUNT"] = std::to_string(count + static_cast<int>(entries.size()));
    }
  }
  launch.arguments.insert(launch.arguments.end(), {"--listen", "unix://" + socketPath});
  return launch;
}

}  // namespace hx::CodexDesktopLaunchAugmenter
