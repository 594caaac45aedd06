#pragma once

// Turns an incoming Codex invocation into the command line and environment of
// the shared app-server, started the way the Codex desktop app starts its own:
// with the desktop app's runtime (its Node for the computer-use tools, the
// runtime's git and a git credential helper for the Codex service's git
// endpoints) and listening on the shared socket. Each addition is made only
// when the file it needs exists and the incoming values do not carry it yet.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {

struct AugmentedLaunch {
  std::vector<std::string> arguments;  // after the executable
  CodexEnvironment environment;

  friend bool operator==(const AugmentedLaunch&, const AugmentedLaunch&) = default;
};

namespace CodexDesktopLaunchAugmenter {

using FileExists = std::function<bool(const std::string&)>;

// The hosts of the Codex service's git endpoint and of its staging endpoint.
inline constexpr const char* serviceGitHost = "chatgpt.com";
inline constexpr const char* stagingGitHost = "staging.chatgpt.com";

bool defaultFileExists(const std::string& path);

AugmentedLaunch augment(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                        const CodexEnvironment& environment, const std::string& socketPath,
                        const std::filesystem::path& homeFolder = CodexSharedServerPaths::userHomeFolder(),
                        const FileExists& fileExists = defaultFileExists);

// ".../X.app/Contents/Resources" of the outermost bundle holding the
// executable, or nothing outside an application bundle.
std::optional<std::filesystem::path> appBundleResourcesURL(const std::string& executablePath);
// Some "--mcp-launch-cwd" is followed directly by `name`.
bool hasMCPLaunchCwd(const std::vector<std::string>& arguments, const std::string& name);
std::filesystem::path runtimeGitPath(const std::filesystem::path& homeFolder);
// "!exec <path> git-credential", the path quoted for the shell: as it is when
// it holds only characters the shell takes literally, in double quotes when
// the only others are spaces, and in single quotes otherwise, so no path can
// change what the command does.
std::string gitCredentialHelperCommand(const std::string& realCLIPath);

}  // namespace CodexDesktopLaunchAugmenter

}  // namespace hx
