#include "core/git/git_file_status_entry.h"

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/git/git_path.h"

namespace hx {

bool GitFileStatusEntry::isUntracked() const { return indexStatus == "?"; }

bool GitFileStatusEntry::hasStagedChange() const {
  return indexStatus != "?" && indexStatus != " ";
}

bool GitFileStatusEntry::hasUnstagedChange() const {
  return indexStatus == "?" || worktreeStatus != " ";
}

std::string GitFileStatusEntry::fileName() const { return std::string(GitPath::fileName(path)); }

std::string GitFileStatusEntry::directory() const { return std::string(GitPath::directory(path)); }

std::string GitFileStatusEntry::statusLetter(bool staged) const {
  if (!staged && (indexStatus == "?" || worktreeStatus == "?")) return "U";
  const std::string_view letter = Unicode::trimWhitespace(staged ? indexStatus : worktreeStatus);
  return letter.empty() ? "M" : std::string(letter);
}

std::optional<GitLineCounts> GitFileStatusEntry::lineCounts(bool staged) const {
  const auto& additions = staged ? stagedAdditions : unstagedAdditions;
  const auto& deletions = staged ? stagedDeletions : unstagedDeletions;
  if (!additions && !deletions) return std::nullopt;
  return GitLineCounts{additions.value_or(0), deletions.value_or(0)};
}

Json GitFileStatusEntry::toJson() const {
  return JsonObjectWriter()
      .put("path", path)
      .put("indexStatus", indexStatus)
      .put("worktreeStatus", worktreeStatus)
      .put("stagedAdditions", stagedAdditions)
      .put("stagedDeletions", stagedDeletions)
      .put("unstagedAdditions", unstagedAdditions)
      .put("unstagedDeletions", unstagedDeletions)
      .take();
}

GitFileStatusEntry GitFileStatusEntry::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitFileStatusEntry");
  return GitFileStatusEntry{
      .path = r.required<std::string>("path"),
      .indexStatus = r.required<std::string>("indexStatus"),
      .worktreeStatus = r.required<std::string>("worktreeStatus"),
      .stagedAdditions = r.optional<std::int64_t>("stagedAdditions"),
      .stagedDeletions = r.optional<std::int64_t>("stagedDeletions"),
      .unstagedAdditions = r.optional<std::int64_t>("unstagedAdditions"),
      .unstagedDeletions = r.optional<std::int64_t>("unstagedDeletions"),
  };
}

}  // namespace hx
