#pragma once

#include <filesystem>
#include <vector>

namespace hx {

// Moves staged files into `folder` (made with its parents when missing) under
// names that collide with nothing already there: "report.pdf", then
// "report (2).pdf", "report (3).pdf", ... Returns the new paths in input order.
//
// An existing file is never replaced, not even by a racing writer: each move
// claims its name atomically (renameat2 with RENAME_NOREPLACE, or an exclusive
// create when the folder is on another file system). When a move fails, the
// files this call already installed go back where they came from and the
// error (std::filesystem::filesystem_error) passes on, so the folder is left
// as it was and no staged file is lost.
std::vector<std::filesystem::path> installFiles(const std::vector<std::filesystem::path>& files,
                                                const std::filesystem::path& folder);

// The name tried for the n-th collision (n >= 2) of `name`: "a (n).txt", or
// "README (n)" without an extension. A leading dot does not start an extension.
std::string numberedName(const std::string& name, int n);

}  // namespace hx
