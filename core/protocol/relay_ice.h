#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx {

// One ICE server handed out by the relay service.
struct RelayICE {
  std::vector<std::string> urls;  // STUN and TURN URLs
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::string> tlsHostname;

  Json toJson() const;
  static RelayICE fromJson(const Json& json);
  friend bool operator==(const RelayICE&, const RelayICE&) = default;
};

}  // namespace hx
