#pragma once

// Finds the device-simulator window a desktop session shows: lists the
// simulator's windows on screen, matches each to a booted device by its
// title, finds the device's screen inside it through the accessibility tree,
// works out the device's orientation, and gives the SimulatorWindow.
// Lookups run one at a time; the tools they run are each limited to 6 s.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "host/simulator/simulator_system.h"
#include "host/simulator/simulator_tool_runner.h"
#include "host/simulator/simulator_window.h"
#include "platform/accessibility/accessibility_tree.h"
#include "platform/runtime/task.h"
#include "platform/windowlist/window_list.h"

namespace hx {

class SimulatorWindowDiscovery {
 public:
  static constexpr const char* kOwnerIdentifiers[] = {"com.apple.iphonesimulator",
                                                      "com.apple.dt.Devices"};
  // What may follow a device's name in its window's title.
  static constexpr const char* kTitleSeparators[] = {" \u2013 ", " - ", " \u2014 "};
  static constexpr Seconds kCatalogRefresh = Seconds(5);
  static constexpr Seconds kPoseReuse = Seconds(2);
  static constexpr Seconds kAccessibilityTimeout = Seconds(0.2);

  struct BootedDevice {
    Uuid id;
    double aspect = 0;  // portrait screen width over height
    std::string model;  // the device type's model identifier
    friend bool operator==(const BootedDevice&, const BootedDevice&) = default;
  };
  struct DisplayPose {
    Uuid device;
    bool landscape = false;
    std::string orientation;
    MonotonicTime observed;
  };
  struct Sources {
    WindowList& windows;
    AccessibilityTree& accessibility;
    SimulatorSystem& system;
    SimulatorToolRunner& tools;
  };

  SimulatorWindowDiscovery(EventLoop& loop, Sources sources);

  // The window to show: of the preferred device model when there is one;
  // with `current`, only that same window showing the same device, or
  // nothing.
  Task<std::optional<SimulatorWindow>> lookup(std::optional<std::string> preferredModel,
                                              std::optional<SimulatorWindow> current);

  // A title names a device when it is the name, or the name and a separator.
  static bool titleMatches(std::string_view title, std::string_view name);

  const std::map<std::string, BootedDevice>& devices() const { return devices_; }
  const std::string& developerDirectory() const { return developerDirectory_; }

 private:
  struct Candidate;
  struct Waiter;

  Task<void> enter();
  void leave();
  Task<std::map<std::string, BootedDevice>> bootedDevices(std::string developerDirectory);
  static std::map<std::string, BootedDevice> bootedDevicesIn(const Json& list,
                                                             SimulatorSystem& system);
  Task<std::string> orientation(const BootedDevice& device, bool landscape);
  Task<std::optional<SimulatorWindow>> tryCandidate(const Candidate& candidate);

  EventLoop& loop_;
  Sources sources_;
  std::map<std::string, BootedDevice> devices_;
  std::optional<MonotonicTime> catalogTime_;
  std::string developerDirectory_;
  std::set<std::int32_t> verifiedOwners_;
  std::optional<DisplayPose> lastPose_;

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The device's screen inside a simulator window: the largest element, no
// deeper than 8 levels, of a screen's role and the device's aspect (within
// 0.004), at least 80 on each side, inside the window and not the window
// itself.
std::optional<WindowRect> findSimulatorScreen(AccessibilityElement& window,
                                              const WindowRect& bounds, double aspect);

}  // namespace hx
