#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/posix_file.h"
#include "platform/power/thermal_state.h"

namespace hx {
namespace {

// A sysfs number ("45000\n", millidegrees Celsius).
std::optional<long long> readNumber(const std::filesystem::path& path) {
  const auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  long long value = 0;
  const char* begin = text->data();
  const char* end = text->data() + text->size();
  while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
  const auto [next, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || next == begin) return std::nullopt;
  return value;
}

std::string readWord(const std::filesystem::path& path) {
  std::string text = readWholeFile(path).value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ThermalState zoneState(const std::filesystem::path& zone) {
  const auto temperature = readNumber(zone / "temp");
  if (!temperature) return ThermalState::nominal;
  ThermalState state = ThermalState::nominal;
  for (int trip = 0;; ++trip) {
    const std::string prefix = "trip_point_" + std::to_string(trip);
    const auto type = readWholeFile(zone / (prefix + "_type"));
    if (!type) break;
    const auto limit = readNumber(zone / (prefix + "_temp"));
    if (!limit || *temperature < *limit) continue;
    const std::string kind = readWord(zone / (prefix + "_type"));
    if (kind == "critical" || kind == "hot") state = std::max(state, ThermalState::critical);
    if (kind == "passive") state = std::max(state, ThermalState::serious);
  }
  return state;
}

class SysfsThermalSensor final : public ThermalSensor {
 public:
  explicit SysfsThermalSensor(std::filesystem::path root) : root_(std::move(root)) {}
  ThermalState current() override { return thermalStateOfZones(root_); }

 private:
  std::filesystem::path root_;
};

}  // namespace

ThermalState thermalStateOfZones(const std::filesystem::path& root) {
  ThermalState state = ThermalState::nominal;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("thermal_zone")) state = std::max(state, zoneState(it->path()));
  }
  return state;
}

std::unique_ptr<ThermalSensor> makeSysfsThermalSensor(std::filesystem::path root) {
  return std::make_unique<SysfsThermalSensor>(std::move(root));
}

}  // namespace hx
