#pragma once

#include <functional>
#include <memory>

#include "host/input/input_simulator_target.h"
#include "host/simulator/simulator_digitizer.h"
#include "host/simulator/simulator_runtime.h"
#include "host/simulator/simulator_window.h"
#include "platform/runtime/task.h"
#include "platform/windowlist/window_list.h"

namespace hx {

class EventLoop;

// A followed Simulator window as the injector's touch target: the window's
// geometry maps the device's touches, and its device's digitizer takes them.
// The injector calls it from its own thread; the digitizer is safe there, and
// the window list is asked only whether the window is still on screen.
class SimulatorDigitizerTarget final : public SimulatorTarget {
 public:
  SimulatorDigitizerTarget(SimulatorWindow window, std::shared_ptr<WindowList> windows,
                           std::shared_ptr<SimulatorDigitizer> digitizer);

  // Makes the target of a window with a fresh digitizer for its device, on
  // `loop`; null when the digitizer cannot be made. What the host model's
  // capture start uses for each new window (and after an interruption).
  using Maker = std::function<Task<std::shared_ptr<SimulatorTarget>>(SimulatorWindow)>;
  static Maker maker(EventLoop& loop, SimulatorRuntime& runtime, std::shared_ptr<WindowList> windows);

  bool isOnScreen() const override;
  std::optional<NormalizedPoint> screenPoint(NormalizedPoint point, bool clamp) const override;
  NormalizedPoint digitizerPoint(NormalizedPoint point) const override;
  SimulatorTouchChannel* touchChannel() const override;

 private:
  SimulatorWindow window_;
  std::shared_ptr<WindowList> windows_;
  std::unique_ptr<SimulatorTouchChannel> channel_;
};

}  // namespace hx
