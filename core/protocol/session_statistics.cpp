#include "core/protocol/session_statistics.h"

#include "core/codec/json_codec.h"

namespace hx {

Json DesktopLogicalSize::toJson() const {
  return JsonObjectWriter().put("width", width).put("height", height).take();
}

DesktopLogicalSize DesktopLogicalSize::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopLogicalSize");
  return DesktopLogicalSize{
      .width = r.required<std::int64_t>("width"),
      .height = r.required<std::int64_t>("height"),
  };
}

Json SessionStatistics::toJson() const {
  return JsonObjectWriter()
      .put("roundTripMS", roundTripMS)
      .put("framesPerSecond", framesPerSecond)
      .put("bitrateMbps", bitrateMbps)
      .put("connection", connection)
      .put("media", media)
      .put("transportCounters", transportCounters)
      .put("health", health)
      .put("logicalDisplaySize", logicalDisplaySize)
      .take();
}

SessionStatistics SessionStatistics::fromJson(const Json& json) {
  JsonObjectReader r(json, "SessionStatistics");
  return SessionStatistics{
      .roundTripMS = r.required<double>("roundTripMS"),
      .framesPerSecond = r.required<double>("framesPerSecond"),
      .bitrateMbps = r.required<double>("bitrateMbps"),
      .connection = r.required<std::string>("connection"),
      .media = r.optional<DesktopMediaSnapshot>("media"),
      .transportCounters = r.optional<std::vector<TrafficCounter>>("transportCounters"),
      .health = r.optional<DesktopHealthSnapshot>("health"),
      .logicalDisplaySize = r.optional<DesktopLogicalSize>("logicalDisplaySize"),
  };
}

}  // namespace hx
