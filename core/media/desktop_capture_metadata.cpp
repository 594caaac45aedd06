#include "core/media/desktop_capture_metadata.h"

#include <cmath>

namespace hx {

DesktopCaptureMetadata::DesktopCaptureMetadata(std::uint64_t generation, std::int64_t contentTimeNS,
                                               std::optional<double> changedFraction,
                                               bool refinement)
    : generation(generation), contentTimeNS(contentTimeNS), refinement(refinement) {
  if (changedFraction && std::isfinite(*changedFraction) && *changedFraction >= 0 &&
      *changedFraction <= 1) {
    this->changedFraction = changedFraction;
  }
}

}  // namespace hx
