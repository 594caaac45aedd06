#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/protocol/desktop_health_snapshot.h"
#include "core/protocol/desktop_media_snapshot.h"
#include "core/protocol/traffic_counter.h"

namespace hx {

// The logical size of the display being shown, in points.
struct DesktopLogicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  Json toJson() const;
  static DesktopLogicalSize fromJson(const Json& json);
  friend bool operator==(const DesktopLogicalSize&, const DesktopLogicalSize&) = default;
};

// The host's periodic report on a running session. The four leading values
// are always present; the rest is filled in as the host knows it.
struct SessionStatistics {
  double roundTripMS = 0;
  double framesPerSecond = 0;
  double bitrateMbps = 0;
  std::string connection;  // for display, e.g. "Local network"
  std::optional<DesktopMediaSnapshot> media;
  std::optional<std::vector<TrafficCounter>> transportCounters;
  std::optional<DesktopHealthSnapshot> health;
  std::optional<DesktopLogicalSize> logicalDisplaySize;

  Json toJson() const;
  static SessionStatistics fromJson(const Json& json);
  friend bool operator==(const SessionStatistics&, const SessionStatistics&) = default;
};

}  // namespace hx
