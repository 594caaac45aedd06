#pragma once

#include <cstdint>
#include <optional>

#include "core/media/desktop_capture_metadata.h"

namespace hx {

// Tells an encoder which of the pictures it hands its compression session
// show what the one before them showed: the capture's generation advances
// with every change, so a picture of the last one's generation is unchanged.
class DesktopStillContent {
 public:
  // Whether the picture of `metadata` shows what the last one passed did;
  // the picture becomes the last one.
  bool follows(const std::optional<DesktopCaptureMetadata>& metadata) {
    const bool same = metadata && last_ == metadata->generation;
    last_ = metadata ? std::optional(metadata->generation) : std::nullopt;
    return same;
  }

  // The session starts over, or lost track of what it sent.
  void reset() { last_.reset(); }

 private:
  std::optional<std::uint64_t> last_;
};

}  // namespace hx
