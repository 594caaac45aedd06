#include "core/git/git_repo_status_snapshot.h"

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/git/git_text.h"

namespace hx {
namespace {

// One side of git's "+3 -1": the piece at `index` without its sign character.
std::int64_t trackingCount(const std::optional<std::string>& tracking, std::size_t index) {
  if (!tracking) return 0;
  const auto pieces = detail::piecesBetween(*tracking, ' ');
  if (pieces.size() != 2) return 0;
  // The sign is dropped whatever it is, as one whole character.
  const std::string_view piece = pieces[index];
  const std::size_t sign = Unicode::prefixOfGraphemes(piece, 1).size();
  return detail::signedDecimal(piece.substr(std::min(sign, piece.size()))).value_or(0);
}

}  // namespace

std::int64_t GitRepoStatusSnapshot::effectiveAheadCount() const {
  return aheadCount ? *aheadCount : trackingCount(tracking, 0);
}

std::int64_t GitRepoStatusSnapshot::effectiveBehindCount() const {
  return behindCount ? *behindCount : trackingCount(tracking, 1);
}

Json GitRepoStatusSnapshot::toJson() const {
  return JsonObjectWriter()
      .put("name", name)
      .put("branch", branch)
      .put("upstream", upstream)
      .put("tracking", tracking)
      .put("isRoot", isRoot)
      .put("version", version)
      .put("files", files)
      .put("branches", branches)
      .put("commits", commits)
      .put("headOID", headOID)
      .put("aheadCount", aheadCount)
      .put("behindCount", behindCount)
      .take();
}

GitRepoStatusSnapshot GitRepoStatusSnapshot::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitRepoStatusSnapshot");
  return GitRepoStatusSnapshot{
      .name = r.required<std::string>("name"),
      .branch = r.required<std::string>("branch"),
      .upstream = r.optional<std::string>("upstream"),
      .tracking = r.optional<std::string>("tracking"),
      .isRoot = r.required<bool>("isRoot"),
      .version = r.required<std::string>("version"),
      .files = r.required<std::vector<GitFileStatusEntry>>("files"),
      .branches = r.required<std::vector<std::string>>("branches"),
      .commits = r.required<std::vector<GitCommitEntry>>("commits"),
      .headOID = r.optional<std::string>("headOID"),
      .aheadCount = r.optional<std::int64_t>("aheadCount"),
      .behindCount = r.optional<std::int64_t>("behindCount"),
  };
}

}  // namespace hx
