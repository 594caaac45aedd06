#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "core/git/git_commit_ref_badge.h"

namespace hx {

// One commit of the history. Identified by `id`, the full hash.
struct GitCommitEntry {
  std::string id;
  std::string subject;
  // First parent first; empty for a root commit.
  std::vector<std::string> parents;
  std::optional<std::string> author;
  // Commit time; whole seconds since 1970 on the wire.
  std::optional<WallTime> timestamp;
  std::vector<GitCommitRefBadge> refs;

  Json toJson() const;
  // `parents` and `refs` may be missing or null: older hosts left them out.
  static GitCommitEntry fromJson(const Json& json);
  friend bool operator==(const GitCommitEntry&, const GitCommitEntry&) = default;
};

}  // namespace hx
