#pragma once

// A Codex project folder as the host lists it, and the one merge of the raw
// project entries that Codex's state and the app-server give.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hx {

struct StudioCatalogProject {
  std::string name;
  // The standardized folder (no "." or ".." components, no trailing slash;
  // links are not resolved).
  std::filesystem::path directory;
  // Every id under which Codex or the desktop app knows the folder; never
  // the empty string.
  std::set<std::string> catalogIDs;

  StudioCatalogProject() = default;
  // `catalogIDs` when given (without empty members), else a non-empty
  // `catalogID` alone.
  StudioCatalogProject(std::string name, std::filesystem::path directory,
                       std::optional<std::string> catalogID = std::nullopt,
                       std::optional<std::set<std::string>> catalogIDs = std::nullopt);

  // The smallest id, or none.
  std::optional<std::string> primaryCatalogID() const;

  friend bool operator==(const StudioCatalogProject&, const StudioCatalogProject&) = default;
};

// One raw project entry of a source: (catalog id, name, root path); id and
// name may be empty.
struct CatalogProjectEntry {
  std::string catalogID;
  std::string name;
  std::string rootPath;
};

namespace StudioCatalogProjects {

// One project per existing folder (a link to a folder counts), in the order
// the folders first appear: later entries of a folder add their ids and
// supply a name while it is still empty; entries whose path is not absolute
// are ignored; a folder that does not exist (yet) is tested again by a later
// entry. A project without a name is named after its folder. Never fails.
std::vector<StudioCatalogProject> assembleProjects(const std::vector<CatalogProjectEntry>& entries);

// The folder path as a standardized directory path ("/a/./b/../c/" ->
// "/a/c").
std::filesystem::path standardizedDirectory(const std::string& rootPath);

}  // namespace StudioCatalogProjects

}  // namespace hx
