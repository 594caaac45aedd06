#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// The pointer as the host sees it. Sizes and the hot spot are in points of the
// cursor image; the image itself goes only when it changed.
struct CursorState {
  NormalizedPoint point;
  std::optional<Bytes> imagePNG;
  double hotX = 0;
  double hotY = 0;
  double width = 0;
  double height = 0;
  // The host's pointer high-water mark when the state was sampled, so a viewer
  // can tell which of its own moves the position already reflects.
  std::optional<std::uint64_t> pointerSequence;
  // When it was sampled, in seconds on the host's uptime clock (the clock of
  // InputPacket::hostTime).
  std::optional<double> hostTime;

  Json toJson() const;
  static CursorState fromJson(const Json& json);
  friend bool operator==(const CursorState&, const CursorState&) = default;
};

}  // namespace hx
