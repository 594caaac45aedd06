#pragma once

// A home for one shim test: its own Codex home and shared files, the fake real
// tool the shim finds through HALVIX_REAL_CODEX_CLI, and what that tool
// recorded. Every shared server a test started is killed when it ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/codec/json_codec.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/codexshim/shim_process.h"

namespace hx::test {

class ShimTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& run : runs()) {
      if (run["sid"] == run["pid"]) ::kill(-run["pid"].get<pid_t>(), SIGKILL);
    }
  }

  // The shim's environment without any real tool to find.
  std::map<std::string, std::string> bareEnvironment() const {
    return {{"HOME", (folder / "home").string()},
            {"PATH", "/usr/bin:/bin"},
            {"CODEX_HOME", codexHome().string()},
            {"HX_FAKE_CLI_RECORD", (folder / "runs.jsonl").string()}};
  }
  std::map<std::string, std::string> environment() const {
    auto env = bareEnvironment();
    env["HALVIX_REAL_CODEX_CLI"] = fakeRealCli().string();
    return env;
  }

  std::filesystem::path codexHome() const { return folder / "codex"; }
  std::filesystem::path shared(const char* name) const { return codexHome() / name; }
  std::filesystem::path socketPath() const { return shared("halvix-shared-app-server.sock"); }

  // One JSON object per run of the fake tool.
  Json runs() const {
    Json out = Json::array();
    std::ifstream in(folder / "runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  Json serverRuns() const {
    Json out = Json::array();
    for (const auto& run : runs()) {
      for (const auto& argument : run["argv"]) {
        if (argument == "app-server") {
          out.push_back(run);
          break;
        }
      }
    }
    return out;
  }

  TempFolder folder;
};

inline std::string shimLine(const std::string& text) { return "[halvix-codex-shim] " + text + "\n"; }

}  // namespace hx::test
