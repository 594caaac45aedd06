#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// Lines added and removed by one side of a change.
struct GitLineCounts {
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  friend bool operator==(const GitLineCounts&, const GitLineCounts&) = default;
};

// One changed path of the working tree, with git's short-status letters for
// the index side (index against HEAD) and the worktree side (worktree against
// index). " " is unchanged, "?" untracked. Identified by `path`.
struct GitFileStatusEntry {
  std::string path;
  std::string indexStatus;
  std::string worktreeStatus;
  std::optional<std::int64_t> stagedAdditions;
  std::optional<std::int64_t> stagedDeletions;
  std::optional<std::int64_t> unstagedAdditions;
  std::optional<std::int64_t> unstagedDeletions;

  const std::string& id() const { return path; }

  bool isUntracked() const;
  // The staged list of the panel holds exactly these entries.
  bool hasStagedChange() const;
  // The unstaged list holds exactly these; an entry can be in both lists.
  bool hasUnstagedChange() const;
  std::string fileName() const;
  std::string directory() const;
  // The letter shown for one side: the status trimmed of white space, "U" on
  // the unstaged side of an untracked file, and "M" when nothing is left.
  std::string statusLetter(bool staged) const;
  // The counts of one side; nothing when both are unknown, and an unknown one
  // beside a known one counts 0.
  std::optional<GitLineCounts> lineCounts(bool staged) const;

  Json toJson() const;
  static GitFileStatusEntry fromJson(const Json& json);
  friend bool operator==(const GitFileStatusEntry&, const GitFileStatusEntry&) = default;
};

}  // namespace hx
