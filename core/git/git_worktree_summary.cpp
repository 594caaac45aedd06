#include "core/git/git_worktree_summary.h"

#include "core/codec/json_codec.h"

namespace hx {

Json GitWorktreeSummary::toJson() const {
  return JsonObjectWriter()
      .put("path", path)
      .put("branch", branch)
      .put("headOID", headOID)
      .put("isMain", isMain)
      .take();
}

GitWorktreeSummary GitWorktreeSummary::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitWorktreeSummary");
  return GitWorktreeSummary{
      .path = r.required<std::string>("path"),
      .branch = r.optional<std::string>("branch"),
      .headOID = r.optional<std::string>("headOID"),
      .isMain = r.required<bool>("isMain"),
  };
}

}  // namespace hx
