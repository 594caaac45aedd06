#pragma once

#include <cstdint>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// Ties one unlock to one host, device, user, login session, signal connection
// and request. Two bindings are the same unlock only when all six fields match.
struct UnlockBinding {
  std::string hostID;
  // The key under which the device's unlock key is approved.
  std::string deviceID;
  // The real user id of the host process.
  std::uint32_t userID = 0;
  // The security session of the host's login session.
  std::uint32_t loginSessionID = 0;
  // The signal connection over which the device asked.
  Uuid connectionID;
  // The device's identifier for this unlock request.
  Uuid requestID;

  Json toJson() const;
  static UnlockBinding fromJson(const Json& json);
  friend bool operator==(const UnlockBinding&, const UnlockBinding&) = default;
};

}  // namespace hx
