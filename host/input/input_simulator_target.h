#pragma once

#include <optional>

#include "core/protocol/normalized_point.h"

namespace hx {

// The touch channel of a device simulator: what the injector sends to it.
class SimulatorTouchChannel {
 public:
  virtual ~SimulatorTouchChannel() = default;
  // Phase 0 began, 1 moved, 2 ended; points in the digitizer's frame.
  virtual void sendPhase(int phase, NormalizedPoint point, NormalizedPoint otherPoint, bool hasOther) = 0;
  virtual void pressHome() = 0;
  virtual bool isInterrupted() const = 0;
};

// A followed simulator window, as the injector sees it: its geometry and,
// when one could be made, its touch channel.
class SimulatorTarget {
 public:
  virtual ~SimulatorTarget() = default;
  // Whether the window still exists as this window (asks the window system).
  virtual bool isOnScreen() const = 0;
  // A window-normalized point normalized to the device screen: clamped to its
  // edges, or nothing when it falls outside and `clamp` is false.
  virtual std::optional<NormalizedPoint> screenPoint(NormalizedPoint point, bool clamp) const = 0;
  // A device-screen point turned into the digitizer's frame.
  virtual NormalizedPoint digitizerPoint(NormalizedPoint point) const = 0;
  // Nothing when the simulator's input connection could not be made.
  virtual SimulatorTouchChannel* touchChannel() const = 0;
};

}  // namespace hx
