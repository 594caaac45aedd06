#pragma once

// What tests of the Codex transports start: the terminal helper, the scripted
// fake app-server and the loop that runs them; and a look at which processes
// are still in a process group.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "core/codec/json_fwd.h"
#include "host/codex/cli/studio_cli.h"
#include "platform/runtime/event_loop.h"

namespace hx::test {

// The HalvixTerminal built beside the tests.
std::filesystem::path terminalHelper();
// tests/support/codex/fake_app_server.mjs (see there for its actions).
std::filesystem::path fakeCodexCli();

// Sets what the fake app-server does: the actions of its next runs, its
// feature list, and a file where each run records its argv, PATH and cwd.
class FakeCodexSetup {
 public:
  explicit FakeCodexSetup(const std::filesystem::path& folder);
  ~FakeCodexSetup();
  void script(const Json& actions);
  void features(const std::string& commaSeparated, bool hang = false);
  // Each recorded run: {"argv", "path", "cwd", "rustLog"}.
  Json runs() const;
  // Every message the fake read so far, of all runs, in order.
  Json messages() const;
  // A client of the fake in the folder, with the terminal helper.
  StudioCLI::Options clientOptions() const;

 private:
  std::filesystem::path folder_;
};

// The fake's actions, flattened from single actions and lists of them.
Json fakeActions(std::initializer_list<Json> parts);

// A StudioCLI on the real Codex app-server from npm, in `directory`, with a
// fresh feature probe; `voice` launches it as Codex's own voice does (the
// realtime sideband watched, the openai provider).
std::shared_ptr<StudioCLI> launchRealStudioCLI(EventLoop& loop, const std::filesystem::path& directory,
                                               bool voice = false);

// The processes (pids) whose process group is `group`.
std::set<pid_t> processesInGroup(pid_t group);

}  // namespace hx::test
