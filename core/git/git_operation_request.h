#pragma once

#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// One operation a device asks of the host's git service.
struct GitOperationRequest {
  enum class Action {
    status,
    diff,
    fullDiff,
    readFile,
    stage,
    unstage,
    commit,
    switchBranch,
    createBranch,
    pull,
    push,
    listWorktrees,
    createWorktree,
  };

  Action action = Action::status;
  // Relative to the project folder; for stage and unstage an absent path means
  // every file.
  std::optional<std::string> path;
  // For diff and fullDiff: the index side (true) or the worktree side.
  bool staged = false;
  // For diff: a commit to show instead of a file.
  std::optional<std::string> commitID;
  std::optional<std::string> branch;
  std::optional<std::string> message;
  // The `version` of the snapshot the device's view was built from.
  std::optional<std::string> expectedVersion;

  // Whether the operation changes the repository. The host runs one of these
  // per project at a time and announces each with "gitChanged".
  static bool isMutating(Action action);

  Json toJson() const;
  static GitOperationRequest fromJson(const Json& json);
  friend bool operator==(const GitOperationRequest&, const GitOperationRequest&) = default;
};

}  // namespace hx
