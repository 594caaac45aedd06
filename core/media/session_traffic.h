#pragma once

#include <cstdint>

#include "core/codec/json_fwd.h"

namespace hx {

// Bytes moved over all of a session's transports and the current rates.
struct SessionTraffic {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double uploadBytesPerSecond = 0;
  double downloadBytesPerSecond = 0;

  std::uint64_t total() const { return sent + received; }

  Json toJson() const;
  static SessionTraffic fromJson(const Json& json);
  friend bool operator==(const SessionTraffic&, const SessionTraffic&) = default;
};

}  // namespace hx
