#pragma once

#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// One worktree of the repository. Identified by `path`.
struct GitWorktreeSummary {
  // Absolute path of the worktree folder on the host.
  std::string path;
  // Short branch name; absent when detached.
  std::optional<std::string> branch;
  std::optional<std::string> headOID;
  // The first worktree git lists.
  bool isMain = false;

  const std::string& id() const { return path; }

  Json toJson() const;
  static GitWorktreeSummary fromJson(const Json& json);
  friend bool operator==(const GitWorktreeSummary&, const GitWorktreeSummary&) = default;
};

}  // namespace hx
