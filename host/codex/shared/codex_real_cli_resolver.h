#pragma once

// Finds the real Codex command-line tool, never the shim installed in front
// of it: overrides from the environment first, then the usual install places,
// then every folder of PATH; the first executable candidate that is not a
// shim and not a file already tried wins, as written in the list.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx::CodexRealCLIResolver {

using ExecutableTest = std::function<bool(const std::string&)>;

// realpath when the file exists, else the absolute path with "." and ".."
// removed without touching the file system.
std::string normalizedPath(const std::string& path);
// A regular file (links followed) that this user may execute.
bool defaultIsExecutable(const std::string& path);
std::vector<std::string> defaultCandidates(const CodexEnvironment& environment);

std::optional<std::string> resolve(const std::optional<std::string>& excludedPath = std::nullopt,
                                   const CodexEnvironment& environment = codexProcessEnvironment(),
                                   const std::optional<std::vector<std::string>>& candidates = std::nullopt,
                                   const ExecutableTest& isExecutable = defaultIsExecutable);

// Whether a normalised path names a shim by its file name (installed or
// build name), wherever it lies.
bool looksLikeShim(const std::string& normalized);

}  // namespace hx::CodexRealCLIResolver
