#pragma once

#include <filesystem>
#include <memory>

namespace hx {

// How hard the machine is pressed by heat, mildest first.
enum class ThermalState { nominal, fair, serious, critical };

// Reads the machine's thermal state now. Linux sends no notice when it
// changes, so owners ask again on a timer.
class ThermalSensor {
 public:
  virtual ~ThermalSensor() = default;
  virtual ThermalState current() = 0;
};

// The kernel's thermal zones under `root` (/sys/class/thermal): a zone at or
// over a "critical" or "hot" trip point is critical, at or over a "passive"
// one serious; the hottest zone decides, and no zone at all is nominal.
ThermalState thermalStateOfZones(const std::filesystem::path& root);
std::unique_ptr<ThermalSensor> makeSysfsThermalSensor(std::filesystem::path root = "/sys/class/thermal");

}  // namespace hx
