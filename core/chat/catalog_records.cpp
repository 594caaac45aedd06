#include "core/chat/catalog_records.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

// The distant past: 0001-01-01 00:00:00 UTC in seconds since 2001-01-01 UTC,
// the year 1 counted in the Julian calendar as the historical calendar does
// before 1582 (730487 days back).
constexpr double kDistantPastReferenceSeconds = -63114076800.0;

}  // namespace

WallTime CatalogSessionSummary::updatedAt() const {
  if (updatedAtMs <= 0) return WallTime::fromReferenceSeconds(kDistantPastReferenceSeconds);
  return WallTime::fromUnixMilliseconds(static_cast<double>(updatedAtMs));
}

Json CatalogSessionSummary::toJson() const {
  return JsonObjectWriter()
      .put("threadID", threadID)
      .put("title", title)
      .put("updatedAtMs", updatedAtMs)
      .put("preview", preview)
      .put("isRunning", isRunning)
      .take();
}

CatalogSessionSummary CatalogSessionSummary::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CatalogSessionSummary");
  return CatalogSessionSummary{
      .threadID = r.required<std::string>("threadID"),
      .title = r.required<std::string>("title"),
      .updatedAtMs = r.required<std::int64_t>("updatedAtMs"),
      .preview = r.optional<std::string>("preview").value_or(""),
      .isRunning = r.optional<bool>("isRunning").value_or(false),
  };
}

Json CatalogProjectNode::toJson() const {
  return JsonObjectWriter()
      .put("projectID", projectID)
      .put("name", name)
      .put("sessions", sessions)
      .take();
}

CatalogProjectNode CatalogProjectNode::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CatalogProjectNode");
  return CatalogProjectNode{
      .projectID = r.required<std::string>("projectID"),
      .name = r.required<std::string>("name"),
      .sessions = r.required<std::vector<CatalogSessionSummary>>("sessions"),
  };
}

Json ArchivedThreadSummary::toJson() const {
  return JsonObjectWriter()
      .put("threadID", threadID)
      .put("title", title)
      .put("preview", preview)
      .put("cwd", cwd)
      .put("projectName", projectName)
      .put("updatedAtMs", updatedAtMs)
      .take();
}

ArchivedThreadSummary ArchivedThreadSummary::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ArchivedThreadSummary");
  return ArchivedThreadSummary{
      .threadID = r.required<std::string>("threadID"),
      .title = r.required<std::string>("title"),
      .preview = r.required<std::string>("preview"),
      .cwd = r.required<std::string>("cwd"),
      .projectName = r.optional<std::string>("projectName"),
      .updatedAtMs = r.required<std::int64_t>("updatedAtMs"),
  };
}

}  // namespace hx
