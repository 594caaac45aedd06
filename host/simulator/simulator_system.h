#pragma once

// What the simulator window discovery asks of the machine besides the
// window list, the accessibility tree and the developer tools: whether a
// window's owner is the vendor's own program, a device type's screen size
// from its capabilities, and the simulator's remembered window orientation.
// There is no device simulator on Linux; tests give a fake.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/uuid.h"

namespace hx {

class SimulatorSystem {
 public:
  struct ScreenDimensions {
    double width = 0;
    double height = 0;
  };

  virtual ~SimulatorSystem() = default;

  // Whether the code that process `pid` runs meets the requirement for a
  // simulator window's owner (signed by the platform's vendor).
  virtual bool ownerMeetsRequirement(std::int32_t pid) = 0;
  // "main-screen-width" and "main-screen-height" of "capabilities" ->
  // "ScreenDimensionsCapability" in the property list at `path`.
  virtual std::optional<ScreenDimensions> screenDimensions(const std::string& path) = 0;
  // The simulator's preference "DevicePreferences" -> the device's identifier
  // -> "SimulatorWindowOrientation".
  virtual std::optional<std::string> windowOrientation(const Uuid& device) = 0;
};

}  // namespace hx
