#include "core/protocol/relay_ice.h"

#include "core/codec/json_codec.h"

namespace hx {

Json RelayICE::toJson() const {
  return JsonObjectWriter()
      .put("urls", urls)
      .put("username", username)
      .put("credential", credential)
      .put("tlsHostname", tlsHostname)
      .take();
}

RelayICE RelayICE::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayICE");
  return RelayICE{
      .urls = r.required<std::vector<std::string>>("urls"),
      .username = r.optional<std::string>("username"),
      .credential = r.optional<std::string>("credential"),
      .tlsHostname = r.optional<std::string>("tlsHostname"),
  };
}

}  // namespace hx
