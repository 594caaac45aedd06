#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hx {

// The computer's name as people know it: the pretty host name the system
// keeps in machine-info, else the host name. Nothing when neither is set.
// Reads a file: call it off any thread that draws.
std::optional<std::string> computerName();

// The pretty name from a machine-info file (shell-style KEY=value lines,
// the value possibly quoted); nothing when the file or the key is missing
// or empty.
std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo);

}  // namespace hx
