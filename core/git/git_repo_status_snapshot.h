#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/git/git_commit_entry.h"
#include "core/git/git_file_status_entry.h"

namespace hx {

// The state of the repository behind a project folder, as the host's git
// service reports it.
struct GitRepoStatusSnapshot {
  // The last component of the project folder's path.
  std::string name;
  std::string branch;
  // "remote/branch"; absent without an upstream.
  std::optional<std::string> upstream;
  // git's ahead/behind text, "+<ahead> -<behind>"; absent without an upstream.
  std::optional<std::string> tracking;
  // False when the project folder is inside the repository rather than its top
  // level: the host then offers staging and diffs only.
  bool isRoot = false;
  // Fingerprint of git's status output. Mutating requests send it back as
  // `expectedVersion` so the host can refuse a change made on an outdated view.
  std::string version;
  std::vector<GitFileStatusEntry> files;
  std::vector<std::string> branches;
  // Newest first, every commit before its parents.
  std::vector<GitCommitEntry> commits;
  std::optional<std::string> headOID;
  std::optional<std::int64_t> aheadCount;
  std::optional<std::int64_t> behindCount;

  // The stored count when there is one, else the count read from `tracking`,
  // else 0.
  std::int64_t effectiveAheadCount() const;
  std::int64_t effectiveBehindCount() const;

  Json toJson() const;
  static GitRepoStatusSnapshot fromJson(const Json& json);
  friend bool operator==(const GitRepoStatusSnapshot&, const GitRepoStatusSnapshot&) = default;
};

}  // namespace hx
