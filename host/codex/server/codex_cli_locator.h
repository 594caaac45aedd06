#pragma once

// Picks the Codex command-line tool the host runs itself: the copy inside a
// Codex desktop app (one that is running first), else the first executable
// candidate; never the shim the host installs in front of the tool.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hx {

using CodexExecutableTest = std::function<bool(const std::string&)>;

// The usual install places, then every absolute PATH folder + "/codex"
// (taken as written). Duplicates stay; nothing is tested.
std::vector<std::string> defaultCodexCLICandidates();

// The first candidate that is executable and whose canonical path is neither
// the installed shim nor named like one; as written in the list.
std::optional<std::string> firstUsableCodexCLIPath(const std::vector<std::string>& candidates,
                                                   const CodexExecutableTest& isExecutable = {});

// Among the candidates inside /Applications/Codex.app/ or
// /Applications/ChatGPT.app/ that are executable: the first whose application
// runs, else the first; without any, firstUsableCodexCLIPath.
std::optional<std::string> preferredCodexCLIPath(const std::vector<std::string>& candidates,
                                                 const std::optional<std::set<std::string>>& runningBundles = std::nullopt,
                                                 const CodexExecutableTest& isExecutable = {});

// The application bundles (".../Name.app") that running processes were
// started from, read from /proc.
std::set<std::string> runningApplicationBundles();

}  // namespace hx
