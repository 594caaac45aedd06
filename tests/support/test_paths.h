#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hx::test {

// The project's source root.
std::filesystem::path sourceRoot();
// The build folder (executables land in its bin/).
std::filesystem::path binaryDir();
// Test data kept in the repository (tests/data/): tests read nothing from
// outside the project, so a clone alone passes.
std::filesystem::path testData();
// The whole content of a file; fails the test when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Runs a command through /bin/sh and returns its standard output; the exit
// status goes to *status when given.
std::string runCommand(const std::string& command, int* status = nullptr);
// Why a process of another user could not reach `path` (a folder on the way
// without search rights for others, or the file itself closed to them), or
// nothing when it can: a clone in a private folder cannot run its programs as
// another user.
std::optional<std::string> unreachableByOtherUsers(const std::filesystem::path& path);

}  // namespace hx::test
