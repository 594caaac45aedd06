#include "core/protocol/traffic_counter.h"

#include "core/codec/json_codec.h"

namespace hx {

Json TrafficCounter::toJson() const {
  return JsonObjectWriter().put("id", id).put("sent", sent).put("received", received).take();
}

TrafficCounter TrafficCounter::fromJson(const Json& json) {
  JsonObjectReader r(json, "TrafficCounter");
  return TrafficCounter{
      .id = r.required<std::string>("id"),
      .sent = r.required<std::uint64_t>("sent"),
      .received = r.required<std::uint64_t>("received"),
  };
}

}  // namespace hx
