#pragma once

#include <cstdint>
#include <optional>

#include "core/codec/json_fwd.h"

namespace hx {

// How smoothly decoded video reached the renderer: distinct frames seen, the
// 95th-percentile interval between them and the longest gap.
struct FrameDeliverySnapshot {
  std::int64_t uniqueFrames = 0;
  std::optional<double> intervalP95MS;
  std::optional<double> maximumGapMS;

  Json toJson() const;
  static FrameDeliverySnapshot fromJson(const Json& json);
  friend bool operator==(const FrameDeliverySnapshot&, const FrameDeliverySnapshot&) = default;
};

}  // namespace hx
