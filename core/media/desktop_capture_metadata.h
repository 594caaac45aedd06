#pragma once

#include <cstdint>
#include <optional>

namespace hx {

// What the capture knows about one frame's content. The generation advances
// only when the content really changes, so the encoder can tell a still
// picture from a new one.
struct DesktopCaptureMetadata {
  std::uint64_t generation = 0;
  // Capture time of the frame that began this content generation.
  std::int64_t contentTimeNS = 0;
  // Share of the frame that changed, in [0, 1]; absent when unknown.
  std::optional<double> changedFraction;
  // A re-submission of unchanged content at a finer quantiser.
  bool refinement = false;

  // Keeps `changedFraction` only when it is a finite value in [0, 1].
  DesktopCaptureMetadata(std::uint64_t generation, std::int64_t contentTimeNS,
                         std::optional<double> changedFraction, bool refinement);

  friend bool operator==(const DesktopCaptureMetadata&, const DesktopCaptureMetadata&) = default;
};

}  // namespace hx
