#include "core/git/git_commit_ref_badge.h"

#include "core/codec/json_codec.h"

namespace hx {

template <>
struct RawValues<GitCommitRefBadge::Kind> {
  using K = GitCommitRefBadge::Kind;
  static constexpr std::array table{
      std::pair{K::headBranch, std::string_view("headBranch")},
      std::pair{K::localBranch, std::string_view("localBranch")},
      std::pair{K::remoteBranch, std::string_view("remoteBranch")},
      std::pair{K::tag, std::string_view("tag")},
      std::pair{K::headDetached, std::string_view("headDetached")},
  };
};

std::string GitCommitRefBadge::id() const { return std::string(rawValue(kind)) + ":" + name; }

Json GitCommitRefBadge::toJson() const {
  return JsonObjectWriter().put("name", name).put("kind", kind).take();
}

GitCommitRefBadge GitCommitRefBadge::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitCommitRefBadge");
  return GitCommitRefBadge{
      .name = r.required<std::string>("name"),
      .kind = r.required<Kind>("kind"),
  };
}

}  // namespace hx
