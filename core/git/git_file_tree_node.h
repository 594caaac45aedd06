#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/git/git_file_status_entry.h"

namespace hx {

// One row of a change list shown as folders: a folder (no `file`) with its
// contents, or a changed file. Folders that hold nothing but one folder are
// shown joined, "src/app/views".
struct GitFileTreeNode {
  // "dir:<folder path>" or "file:<entry path>".
  std::string id;
  std::string name;
  // The folder's components joined with "/", or the entry's path unchanged.
  std::string fullPath;
  std::int64_t depth = 0;
  std::optional<GitFileStatusEntry> file;
  std::vector<GitFileTreeNode> children;
  // Files in the whole subtree; 1 for a file.
  std::int64_t totalFileCount = 0;

  bool isFolder() const { return !file.has_value(); }

  // The top-level nodes for the entries: at every level folders first, then
  // files, each in the order a file manager lists names in (case and width
  // ignored, digit runs by value: file2 before file10).
  static std::vector<GitFileTreeNode> build(const std::vector<GitFileStatusEntry>& entries);

  // The rows to show, depth first: every node, and the children of every
  // folder whose id is not in `collapsed`. The rows point into `nodes`.
  static std::vector<const GitFileTreeNode*> visibleNodes(const std::vector<GitFileTreeNode>& nodes,
                                                          const std::set<std::string>& collapsed);

  friend bool operator==(const GitFileTreeNode&, const GitFileTreeNode&) = default;
};

}  // namespace hx
