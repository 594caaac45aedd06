#pragma once

// The real Codex app-server as a test peer: the command-line tool from npm
// (pinned in tests/support/package.json), a mock model provider on 127.0.0.1
// that answers with scripted turns, and a Codex home made for one test.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "tests/support/json_line_peer.h"

namespace hx::test {

// tests/support/node_modules/.bin/codex, the launcher npm installs; empty when
// `scripts/setup.sh` has not installed it.
std::filesystem::path codexCli();

// tests/support/codex/mock_model.mjs running as a child; it ends with the
// object. Each model request takes the next queued step (a list of output
// items, see mock_model.mjs); an empty queue answers "OK".
class MockModel {
 public:
  MockModel();

  int port() const { return port_; }
  // Queues steps: a JSON array of steps, each a list of items such as
  // {"text": "..."}, {"command": "ls"}, {"patch": "..."}, {"webSearch": "q"}.
  void enqueue(const Json& steps);
  // What the tool asked the model so far: [{path, input, tools, model}...].
  Json requests();
  // Steps not used yet.
  int pending();
  // Lets every answer queued with "hold": true finish.
  void release();
  // Forgets the steps not used yet; gives how many there were.
  int dropPending();

 private:
  JsonLinePeer peer_;
  int port_ = 0;
};

// tests/support/codex/fake_realtime_service.mjs as a child: the realtime
// speech service that Codex's own voice reaches (a WebRTC call endpoint and
// the call's sideband WebSocket) on 127.0.0.1; it ends with the object.
class FakeRealtimeService {
 public:
  FakeRealtimeService();

  int port() const { return port_; }
  // The SDP text later calls are answered with.
  void answerWith(const std::string& sdp);
  // The calls posted so far: [{path, sdp, session}...].
  Json calls();
  // The sideband connections so far: [{path, messages}...].
  Json sideband();
  // Sends a realtime event to every open sideband connection.
  void send(const Json& event);
  // Later calls wait for answer() instead of the fixed SDP.
  void holdOffers();
  // The offers waiting: [{id, sdp}...].
  Json heldOffers();
  void answer(const std::string& id, const std::string& sdp);

 private:
  JsonLinePeer peer_;
  int port_ = 0;
};

struct CodexHomeOptions {
  std::string approvalPolicy = "never";
  std::string sandbox = "danger-full-access";
  // Codex's own realtime voice goes to a FakeRealtimeService on this port,
  // and the openai provider (which the voice client selects) to the mock
  // model, with a dummy API key.
  std::optional<int> realtimePort;
};

// A Codex home under <build>/codex-homes (kept out of the system temporary
// folder, where the tool warns on every start, unless the build folder lies
// too deep for the sockets a home holds) with a config.toml that sends
// model requests to `modelPort`, and a workspace beside it that is a git
// repository of its own. Removed with the object unless HX_KEEP_CODEX_HOMES
// is set.
class CodexHome {
 public:
  explicit CodexHome(int modelPort, const CodexHomeOptions& options = {});
  ~CodexHome();
  CodexHome(const CodexHome&) = delete;
  CodexHome& operator=(const CodexHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& base() const { return base_; }
  // CODEX_HOME, and proxy variables that send anything the tool would still
  // try to reach outside 127.0.0.1 to a closed loopback port.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Sets environment() in this process, for code under test that hands its
  // own environment on to the tool.
  void exportEnvironment() const;

 private:
  std::filesystem::path base_;
  std::filesystem::path home_;
  std::filesystem::path workspace_;
  std::map<std::string, std::string> environment_;
};

}  // namespace hx::test
