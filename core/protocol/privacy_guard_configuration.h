#pragma once

#include <cstdint>

#include "core/codec/json_fwd.h"
#include "core/protocol/unlock_binding.h"

namespace hx {

// The first line the host writes to the privacy guard: which unlock it
// protects, who may inject input, and the marker that input carries.
struct PrivacyGuardConfiguration {
  UnlockBinding binding;
  // The host's process id; the guard's parent.
  std::int32_t hostPID = 0;
  // Drawn anew for every guard, 1 to 2^63-1. It exceeds what a double holds
  // exactly, so it is read and written as an integer only.
  std::int64_t eventMarker = 0;

  Json toJson() const;
  static PrivacyGuardConfiguration fromJson(const Json& json);
  friend bool operator==(const PrivacyGuardConfiguration&, const PrivacyGuardConfiguration&) = default;
};

}  // namespace hx
