#pragma once

#include <cstdint>
#include <optional>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// A rectangle as fractions of a surface's width and height, origin at the
// top-left. JSON: [[x, y], [width, height]].
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  Json toJson() const;
  static NormalizedRect fromJson(const Json& json);
  friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

// What the host captures: a display or a simulator window. Input packets aim
// at a surface by its `id`, so input sent for a surface the host has since
// left is dropped rather than landing somewhere else.
struct CaptureSurface {
  Uuid id;
  bool simulator = false;
  // In points, rounded to whole numbers.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // For a simulator window: where the simulated device's screen lies in it.
  std::optional<NormalizedRect> deviceScreen;

  Json toJson() const;
  static CaptureSurface fromJson(const Json& json);
  friend bool operator==(const CaptureSurface&, const CaptureSurface&) = default;
};

}  // namespace hx
