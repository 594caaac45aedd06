#include "core/media/session_traffic.h"

#include "core/codec/json_codec.h"

namespace hx {

Json SessionTraffic::toJson() const {
  return JsonObjectWriter()
      .put("sent", sent)
      .put("received", received)
      .put("uploadBytesPerSecond", uploadBytesPerSecond)
      .put("downloadBytesPerSecond", downloadBytesPerSecond)
      .take();
}

SessionTraffic SessionTraffic::fromJson(const Json& json) {
  JsonObjectReader r(json, "SessionTraffic");
  return SessionTraffic{
      .sent = r.required<std::uint64_t>("sent"),
      .received = r.required<std::uint64_t>("received"),
      .uploadBytesPerSecond = r.required<double>("uploadBytesPerSecond"),
      .downloadBytesPerSecond = r.required<double>("downloadBytesPerSecond"),
  };
}

}  // namespace hx
