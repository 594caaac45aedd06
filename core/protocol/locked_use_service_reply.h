#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/unlock_challenge.h"

namespace hx {

// The body of a successful answer of the locked-use service: its state after
// the operation. Every field but `challenge` is required when reading; the
// default value is the empty state (off, no devices, no flags).
struct LockedUseServiceReply {
  // The unlock PAM module is installed: the feature is on.
  bool enabled = false;
  // Approved devices and their public unlock keys.
  std::map<std::string, Bytes> authorizedDevices;
  // Keys devices registered that are not necessarily approved yet.
  std::map<std::string, Bytes> registeredKeys;
  // Only the answer to `challenge` carries one.
  std::optional<UnlockChallenge> challenge;
  // The user must unlock at the computer itself before any remote unlock.
  bool requiresLocalUnlock = false;
  // The screen locker has used the one-shot unlock permit.
  bool permitConsumed = false;

  Json toJson() const;
  static LockedUseServiceReply fromJson(const Json& json);
  friend bool operator==(const LockedUseServiceReply&, const LockedUseServiceReply&) = default;
};

}  // namespace hx
