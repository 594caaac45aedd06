#pragma once

#include "core/protocol/desktop_failure_reason.h"
#include "core/protocol/video_quality.h"

namespace hx {

// The viewer's default video target and its codec fallback.
struct DesktopExperiencePolicy {
  DesktopExperiencePolicy() = delete;

  struct Target {
    Quality quality;
    VideoFrameRate frameRate;
    VideoCompression compression;
    friend bool operator==(const Target&, const Target&) = default;
  };

  // The same target whether or not the device runs hot: heat is handled by
  // lowering the frame rate during the session instead.
  static Target target(bool hot);

  // The compression to ask for after a failure: only a codec failure moves to
  // the compression every peer can decode.
  static VideoCompression fallback(VideoCompression compression, DesktopFailureReason reason);
};

}  // namespace hx
