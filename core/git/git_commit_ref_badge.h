#pragma once

#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// One ref that points at a commit, as the history shows it beside the subject.
struct GitCommitRefBadge {
  enum class Kind {
    headBranch,    // the branch HEAD names
    localBranch,   // another local branch
    remoteBranch,  // a remote-tracking branch, "remote/branch"
    tag,
    headDetached,  // HEAD, detached at this commit; named "HEAD"
  };

  std::string name;
  Kind kind = Kind::localBranch;

  // "<kind's raw value>:<name>", e.g. "localBranch:main".
  std::string id() const;

  Json toJson() const;
  static GitCommitRefBadge fromJson(const Json& json);
  friend bool operator==(const GitCommitRefBadge&, const GitCommitRefBadge&) = default;
};

}  // namespace hx
