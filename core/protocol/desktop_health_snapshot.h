#pragma once

#include <cstdint>
#include <optional>

#include "core/codec/json_fwd.h"
#include "core/protocol/desktop_failure_reason.h"

namespace hx {

// The host's view of a running session's capture and send path, carried in
// the statistics it reports to the viewer.
struct DesktopHealthSnapshot {
  std::int64_t captureFrames = 0;
  std::int64_t sentFrames = 0;
  // The capture currently delivers no frames.
  bool captureIdle = false;
  std::optional<DesktopFailureReason> failure;

  Json toJson() const;
  static DesktopHealthSnapshot fromJson(const Json& json);
  friend bool operator==(const DesktopHealthSnapshot&, const DesktopHealthSnapshot&) = default;
};

}  // namespace hx
