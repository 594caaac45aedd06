#pragma once

#include <cstdint>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// A turn's accumulated file changes as one patch text, with a revision that
// grows by 1 with every new patch of the turn.
struct StudioTurnPatch {
  std::string text;
  std::int64_t revision = 0;

  Json toJson() const;
  static StudioTurnPatch fromJson(const Json& json);
  friend bool operator==(const StudioTurnPatch&, const StudioTurnPatch&) = default;
};

}  // namespace hx
