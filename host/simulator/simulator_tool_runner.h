#pragma once

// Runs the device simulator's developer tools for the window discovery: each
// with its output on a pipe and its errors dropped, stopped once it has run
// for 6 seconds. The programs' locations are the runner's own, so that a
// machine without them (and every test) can put stand-ins there.

#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task.h"

namespace hx {

// Where the tools are.
struct SimulatorToolPrograms {
  std::string xcodeSelect = "/usr/bin/xcode-select";
  std::string xcrun = "/usr/bin/xcrun";
};

class SimulatorToolRunner {
 public:
  static constexpr Seconds kTimeLimit = Seconds(6);

  explicit SimulatorToolRunner(EventLoop& loop, SimulatorToolPrograms programs = {});

  // The output of `program`, or nothing when it did not start, ended with
  // another status than 0 or had to be stopped. Without `environment` the
  // host's own is passed on.
  Task<std::optional<std::string>> runTool(std::string program, std::vector<std::string> arguments,
                                           std::optional<Environment> environment = std::nullopt);
  // The developer folder the tools select, trimmed; empty when unknown.
  Task<std::string> developerDirectory();
  // `tool` through xcrun for `developerDirectory`, when it prints a JSON
  // object.
  Task<std::optional<Json>> runJSON(std::string tool, std::vector<std::string> arguments,
                                    std::string developerDirectory);

 private:
  EventLoop& loop_;
  SimulatorToolPrograms programs_;
};

}  // namespace hx
