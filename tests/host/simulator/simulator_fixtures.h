#pragma once

// What the simulator tests stand on: the simulator's developer tools as
// scripts that replay recorded outputs, a fake of the machine's other
// answers, and a way to run a task to its end on a manual loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/simulator/simulator_system.h"
#include "host/simulator/simulator_tool_runner.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/task.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

// Runs `task` on `loop` until it ends (in real time, at most `limit`); the
// test fails when it does not.
// Returns nothing then (and when the task is still running, it keeps only
// its own state).
template <class T>
std::optional<T> finish(ManualEventLoop& loop, Task<T> task, Seconds limit = Seconds(20)) {
  auto result = std::make_shared<std::optional<T>>();
  spawn(loop, "test task", [result, task = std::move(task)]() mutable -> Task<void> {
    result->emplace(co_await std::move(task));
  });
  EXPECT_TRUE(loop.runUntil([&] { return result->has_value(); }, limit)) << "the task did not end";
  return std::move(*result);
}

// A recorded tool output from tests/data/simulator.
Json recorded(const std::string& name);

// xcode-select and xcrun as scripts in a folder of their own: xcrun replays
// what the test put there for simctl and devicectl (per device, or for all),
// and both note every call with the DEVELOPER_DIR they got.
class ToolStandIns {
 public:
  static constexpr const char* kDeveloperDirectory = "/Applications/Xcode.app/Contents/Developer";

  ToolStandIns();
  SimulatorToolPrograms programs() const;

  void setSimctl(const Json& output);
  void setDevicectl(const Json& output, std::optional<Uuid> device = std::nullopt);
  void setDevicectlOrientation(const std::string& orientation,
                               std::optional<Uuid> device = std::nullopt);
  // The tool sleeps instead of answering.
  void hang(const std::string& tool);
  void failXcodeSelect();

  // The calls so far, one line each: "<DEVELOPER_DIR>|<arguments>".
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& tool) const;
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

// The machine's other answers, as the test sets them.
class FakeSimulatorSystem : public SimulatorSystem {
 public:
  std::set<std::int32_t> vendorOwners;
  std::map<std::int32_t, int> ownerChecks;
  std::map<std::string, ScreenDimensions> dimensions;  // by capabilities path
  std::map<Uuid, std::string> orientations;

  bool ownerMeetsRequirement(std::int32_t pid) override {
    ++ownerChecks[pid];
    return vendorOwners.contains(pid);
  }
  std::optional<ScreenDimensions> screenDimensions(const std::string& path) override {
    const auto it = dimensions.find(path);
    return it == dimensions.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> windowOrientation(const Uuid& device) override {
    const auto it = orientations.find(device);
    return it == orientations.end() ? std::nullopt : std::optional(it->second);
  }

  // The screen sizes of the recorded device types.
  void addRecordedDimensions();
};

}  // namespace hx::test
