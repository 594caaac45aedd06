#include "core/git/git_operation_result.h"

#include "core/codec/json_codec.h"

namespace hx {

Json GitOperationResult::toJson() const {
  return JsonObjectWriter()
      .put("status", status)
      .put("diff", diff)
      .put("filePath", filePath)
      .put("fileContent", fileContent)
      .put("worktrees", worktrees)
      .put("createdWorktreePath", createdWorktreePath)
      .put("error", error)
      .take();
}

GitOperationResult GitOperationResult::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitOperationResult");
  return GitOperationResult{
      .status = r.optional<GitRepoStatusSnapshot>("status"),
      .diff = r.optional<std::string>("diff"),
      .filePath = r.optional<std::string>("filePath"),
      .fileContent = r.optional<std::string>("fileContent"),
      .worktrees = r.optional<std::vector<GitWorktreeSummary>>("worktrees"),
      .createdWorktreePath = r.optional<std::string>("createdWorktreePath"),
      .error = r.optional<std::string>("error"),
  };
}

}  // namespace hx
