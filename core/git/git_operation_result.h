#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/git/git_repo_status_snapshot.h"
#include "core/git/git_worktree_summary.h"

namespace hx {

// The host's answer to a GitOperationRequest. A default-made result, with
// every field absent, is the answer to a successful change. When `error` is
// present the operation failed and the device shows that text.
struct GitOperationResult {
  std::optional<GitRepoStatusSnapshot> status;
  // Unified diff text; a `diff` longer than the preview limit is cut there and
  // ends with the preview notice.
  std::optional<std::string> diff;
  std::optional<std::string> filePath;
  std::optional<std::string> fileContent;
  std::optional<std::vector<GitWorktreeSummary>> worktrees;
  std::optional<std::string> createdWorktreePath;
  std::optional<std::string> error;

  Json toJson() const;
  static GitOperationResult fromJson(const Json& json);
  friend bool operator==(const GitOperationResult&, const GitOperationResult&) = default;
};

}  // namespace hx
