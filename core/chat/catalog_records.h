#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"

namespace hx {

// One Codex thread of a project, as the catalog lists it.
struct CatalogSessionSummary {
  std::string threadID;
  std::string title;
  // Milliseconds since 1970-01-01 UTC.
  std::int64_t updatedAtMs = 0;
  std::string preview;
  bool isRunning = false;

  // The update time; the distant past (0001-01-01 UTC) when updatedAtMs is not
  // above zero.
  WallTime updatedAt() const;

  Json toJson() const;
  static CatalogSessionSummary fromJson(const Json& json);
  friend bool operator==(const CatalogSessionSummary&, const CatalogSessionSummary&) = default;
};

// One Codex project with its threads in the host's order.
struct CatalogProjectNode {
  std::string projectID;
  std::string name;
  std::vector<CatalogSessionSummary> sessions;

  Json toJson() const;
  static CatalogProjectNode fromJson(const Json& json);
  friend bool operator==(const CatalogProjectNode&, const CatalogProjectNode&) = default;
};

// One archived thread, listed on request.
struct ArchivedThreadSummary {
  std::string threadID;
  std::string title;
  std::string preview;
  std::string cwd;
  std::optional<std::string> projectName;
  std::int64_t updatedAtMs = 0;

  Json toJson() const;
  static ArchivedThreadSummary fromJson(const Json& json);
  friend bool operator==(const ArchivedThreadSummary&, const ArchivedThreadSummary&) = default;
};

}  // namespace hx
