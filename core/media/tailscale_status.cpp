#include "core/media/tailscale_status.h"

#include "core/codec/json_codec.h"

namespace hx {

Json TailscaleStatus::toJson() const {
  return JsonObjectWriter()
      .put("isActive", isActive)
      .put("ipv4", ipv4)
      .put("ipv6", ipv6)
      .put("interfaceName", interfaceName)
      .take();
}

TailscaleStatus TailscaleStatus::fromJson(const Json& json) {
  JsonObjectReader r(json, "TailscaleStatus");
  return TailscaleStatus{
      .isActive = r.required<bool>("isActive"),
      .ipv4 = r.optional<std::string>("ipv4"),
      .ipv6 = r.optional<std::string>("ipv6"),
      .interfaceName = r.optional<std::string>("interfaceName"),
  };
}

}  // namespace hx
