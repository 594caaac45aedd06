#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/power/thermal_state.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

struct Trip {
  std::string type;
  long long temp;
};

void writeZone(const fs::path& root, const std::string& name, long long temp, const std::vector<Trip>& trips) {
  const fs::path zone = root / name;
  fs::create_directories(zone);
  std::ofstream(zone / "temp") << temp << "\n";
  for (std::size_t i = 0; i < trips.size(); ++i) {
    std::ofstream(zone / ("trip_point_" + std::to_string(i) + "_type")) << trips[i].type << "\n";
    std::ofstream(zone / ("trip_point_" + std::to_string(i) + "_temp")) << trips[i].temp << "\n";
  }
}

TEST(ThermalZonesTest, TheHottestZoneAgainstItsTripPointsDecides) {
  const std::vector<Trip> laptop{{"passive", 60000}, {"hot", 85000}, {"critical", 95000}};
  struct Case {
    std::string name;
    std::vector<std::pair<long long, std::vector<Trip>>> zones;
    ThermalState state;
  };
  for (const auto& c : std::vector<Case>{
           {"no zone", {}, ThermalState::nominal},
           {"cool", {{45000, laptop}}, ThermalState::nominal},
           {"at passive", {{60000, laptop}}, ThermalState::serious},
           {"past hot", {{86000, laptop}}, ThermalState::critical},
           {"past critical", {{99000, {{"critical", 95000}}}}, ThermalState::critical},
           {"no trip points", {{99000, {}}}, ThermalState::nominal},
           {"active trips only", {{70000, {{"active", 50000}}}}, ThermalState::nominal},
           {"one hot of two", {{40000, laptop}, {65000, laptop}}, ThermalState::serious},
       }) {
    test::TempFolder root;
    int n = 0;
    for (const auto& [temp, trips] : c.zones) writeZone(root.path(), "thermal_zone" + std::to_string(n++), temp, trips);
    // Cooling devices sit beside the zones and are not zones.
    fs::create_directories(root.path() / "cooling_device0");
    EXPECT_EQ(thermalStateOfZones(root.path()), c.state) << c.name;
    EXPECT_EQ(makeSysfsThermalSensor(root.path())->current(), c.state) << c.name;
  }
  EXPECT_EQ(thermalStateOfZones("/nonexistent/thermal"), ThermalState::nominal);
}

}  // namespace
}  // namespace hx
