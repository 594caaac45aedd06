#pragma once

#include <cstdint>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// The running byte count of one transport, as its owner reports it.
struct TrafficCounter {
  std::string id;  // chosen by the owner, e.g. "signal:" + a UUID
  std::uint64_t sent = 0;
  std::uint64_t received = 0;

  Json toJson() const;
  static TrafficCounter fromJson(const Json& json);
  friend bool operator==(const TrafficCounter&, const TrafficCounter&) = default;
};

}  // namespace hx
