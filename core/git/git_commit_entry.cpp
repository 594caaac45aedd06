#include "core/git/git_commit_entry.h"

#include <cmath>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

// Whole seconds since 1970, as the wire holds a commit time. A time set with a
// fraction is rounded; one beyond the 64-bit range is held at its end.
std::int64_t unixSecondsOnWire(WallTime time) {
  const double seconds = std::round(time.unixSeconds());
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(seconds < kTwo63)) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

Json GitCommitEntry::toJson() const {
  std::optional<std::int64_t> wireTimestamp;
  if (timestamp) wireTimestamp = unixSecondsOnWire(*timestamp);
  return JsonObjectWriter()
      .put("id", id)
      .put("subject", subject)
      .put("parents", parents)
      .put("author", author)
      .put("timestamp", wireTimestamp)
      .put("refs", refs)
      .take();
}

GitCommitEntry GitCommitEntry::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitCommitEntry");
  std::optional<WallTime> timestamp;
  if (const auto seconds = r.optional<std::int64_t>("timestamp")) {
    timestamp = WallTime::fromUnixSeconds(static_cast<double>(*seconds));
  }
  return GitCommitEntry{
      .id = r.required<std::string>("id"),
      .subject = r.required<std::string>("subject"),
      .parents =
          r.optional<std::vector<std::string>>("parents").value_or(std::vector<std::string>{}),
      .author = r.optional<std::string>("author"),
      .timestamp = timestamp,
      .refs = r.optional<std::vector<GitCommitRefBadge>>("refs").value_or(
          std::vector<GitCommitRefBadge>{}),
  };
}

}  // namespace hx
