#pragma once

#include "core/codec/json_fwd.h"

namespace hx {

// A position on the captured surface as fractions of its width and height:
// (0, 0) is the top-left corner, (1, 1) the bottom-right. Decoding keeps any
// finite number; whether the point lies on the surface is `isValid`.
struct NormalizedPoint {
  double x = 0;
  double y = 0;

  // Both coordinates finite and inside the closed range 0 to 1.
  bool isValid() const;

  Json toJson() const;
  static NormalizedPoint fromJson(const Json& json);
  friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

}  // namespace hx
