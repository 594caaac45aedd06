#include "tests/host/simulator/simulator_fixtures.h"

#include <fstream>
#include <sstream>

#include "tests/support/test_paths.h"

namespace hx::test {

namespace fs = std::filesystem;

namespace {

void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

void writeJson(const fs::path& path, const Json& json) { std::ofstream(path) << json.dump(2); }

}  // namespace

Json recorded(const std::string& name) {
  return Json::parse(readFile(sourceRoot() / "tests" / "data" / "simulator" / name));
}

ToolStandIns::ToolStandIns() {
  const std::string dir = folder_.path().string();
  writeScript(folder_ / "xcode-select",
              "#!/bin/sh\n"
              "printf '%s|%s\\n' \"$DEVELOPER_DIR\" \"xcode-select $*\" >> '" +
                  dir +
                  "/calls'\n"
                  "[ -e '" +
                  dir +
                  "/fail-xcode-select' ] && exit 1\n"
                  "printf '  %s\\n\\n' '" +
                  std::string(kDeveloperDirectory) + "'\n");
  // devicectl device info displays --device <id> ...: the id is the sixth
  // word.
  writeScript(folder_ / "xcrun",
              "#!/bin/sh\n"
              "printf '%s|%s\\n' \"$DEVELOPER_DIR\" \"$*\" >> '" +
                  dir +
                  "/calls'\n"
                  "[ -e '" +
                  dir +
                  "/hang-'\"$1\" ] && exec sleep 1000\n"
                  "file='" +
                  dir +
                  "/'\"$1\"'-'\"$6\"'.json'\n"
                  "[ -e \"$file\" ] || file='" +
                  dir +
                  "/'\"$1\"'.json'\n"
                  "[ -e \"$file\" ] || exit 1\n"
                  "exec cat \"$file\"\n");
}

SimulatorToolPrograms ToolStandIns::programs() const {
  return {(folder_ / "xcode-select").string(), (folder_ / "xcrun").string()};
}

void ToolStandIns::setSimctl(const Json& output) { writeJson(folder_ / "simctl.json", output); }

void ToolStandIns::setDevicectl(const Json& output, std::optional<Uuid> device) {
  writeJson(folder_ / (device ? "devicectl-" + device->toString() + ".json" : "devicectl.json"),
            output);
}

void ToolStandIns::setDevicectlOrientation(const std::string& orientation,
                                           std::optional<Uuid> device) {
  Json output = recorded("devicectl-displays.json");
  output["result"]["displays"][0]["currentOrientation"] = orientation;
  setDevicectl(output, device);
}

void ToolStandIns::hang(const std::string& tool) { std::ofstream(folder_ / ("hang-" + tool)); }

void ToolStandIns::failXcodeSelect() { std::ofstream(folder_ / "fail-xcode-select"); }

std::vector<std::string> ToolStandIns::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ / "calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t ToolStandIns::count(const std::string& tool) const {
  std::size_t n = 0;
  for (const auto& line : calls())
    if (line.find("|" + tool + " ") != std::string::npos) ++n;
  return n;
}

void FakeSimulatorSystem::addRecordedDimensions() {
  const Json list = recorded("simctl-list.json");
  const std::map<std::string, ScreenDimensions> sizes = {
      {"iPhone15,4", {1179, 2556}}, {"iPhone16,1", {1179, 2556}}, {"iPhone16,2", {1290, 2796}},
      {"iPad14,8", {1640, 2360}},   {"Watch7,4", {396, 484}},
  };
  for (const auto& type : list["devicetypes"]) {
    dimensions[type["bundlePath"].get<std::string>() + "/Contents/Resources/capabilities.plist"] =
        sizes.at(type["modelIdentifier"].get<std::string>());
  }
}

}  // namespace hx::test
