#include "tests/host/codex/support/codex_process_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "host/codex/server/codex_feature_probe.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/test_paths.h"

namespace hx::test {

std::filesystem::path terminalHelper() { return binaryDir() / "libexec" / "halvix" / "HalvixTerminal"; }

std::filesystem::path fakeCodexCli() { return sourceRoot() / "tests" / "support" / "codex" / "fake_app_server.mjs"; }

FakeCodexSetup::FakeCodexSetup(const std::filesystem::path& folder) : folder_(folder) {
  ::setenv("HX_FAKE_CODEX_RECORD", (folder_ / "runs.jsonl").c_str(), 1);
  ::setenv("HX_FAKE_CODEX_SCRIPT", (folder_ / "script.json").c_str(), 1);
  ::setenv("HX_FAKE_CODEX_MESSAGES", (folder_ / "messages.jsonl").c_str(), 1);
  script(Json::array());
  features("");
}

FakeCodexSetup::~FakeCodexSetup() {
  for (const char* name : {"HX_FAKE_CODEX_RECORD", "HX_FAKE_CODEX_SCRIPT", "HX_FAKE_CODEX_MESSAGES", "HX_FAKE_CODEX_FEATURES",
                           "HX_FAKE_CODEX_FEATURES_HANG"}) {
    ::unsetenv(name);
  }
}

void FakeCodexSetup::script(const Json& actions) { std::ofstream(folder_ / "script.json") << actions.dump(); }

void FakeCodexSetup::features(const std::string& commaSeparated, bool hang) {
  ::setenv("HX_FAKE_CODEX_FEATURES", commaSeparated.c_str(), 1);
  if (hang) {
    ::setenv("HX_FAKE_CODEX_FEATURES_HANG", "1", 1);
  } else {
    ::unsetenv("HX_FAKE_CODEX_FEATURES_HANG");
  }
}

Json FakeCodexSetup::runs() const {
  Json out = Json::array();
  std::ifstream in(folder_ / "runs.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

Json FakeCodexSetup::messages() const {
  Json out = Json::array();
  std::ifstream in(folder_ / "messages.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

StudioCLI::Options FakeCodexSetup::clientOptions() const {
  StudioCLI::Options options;
  options.cliPath = fakeCodexCli().string();
  options.directory = folder_.string();
  options.helperPath = terminalHelper().string();
  return options;
}

Json fakeActions(std::initializer_list<Json> parts) {
  Json all = Json::array();
  for (const auto& part : parts) {
    if (part.is_array()) {
      for (const auto& action : part) all.push_back(action);
    } else {
      all.push_back(part);
    }
  }
  return all;
}

std::shared_ptr<StudioCLI> launchRealStudioCLI(EventLoop& loop, const std::filesystem::path& directory,
                                               bool voice) {
  CodexFeatureProbe::forgetRemembered();
  StudioCLI::Options options;
  options.cliPath = codexCli().string();
  options.directory = directory.string();
  options.helperPath = terminalHelper().string();
  options.monitorSideband = voice;
  options.openAIProvider = voice;
  return blockOn(loop, StudioCLI::launch(loop, options));
}

std::set<pid_t> processesInGroup(pid_t group) {
  std::set<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = readWholeFile(entry.path() / "stat").value_or("");
    // Fields after the command name, which ends with the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") members.insert(std::stoi(name));
  }
  return members;
}

}  // namespace hx::test
