#pragma once

#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"

namespace hx {

// The relay service's record of one device, host or remote.
struct RelayDevice {
  std::string id;  // lower-case hex SHA-256 of publicKey (not checked when decoding)
  std::string name;
  std::optional<std::string> hardwareModel;
  Bytes publicKey;  // 65-byte X9.63 signing key
  std::string hostID;
  std::string role;  // "host" or "client"

  // A device's own record: without a host identifier it is a host whose
  // hostID is its own id; with one, a client of that host.
  static RelayDevice make(std::string name, Bytes publicKey,
                          std::optional<std::string> hostID = std::nullopt);

  Json toJson() const;
  static RelayDevice fromJson(const Json& json);
  friend bool operator==(const RelayDevice&, const RelayDevice&) = default;
};

}  // namespace hx
