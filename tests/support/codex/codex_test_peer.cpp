#include "tests/support/codex/codex_test_peer.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

std::filesystem::path codexSupportDir() { return sourceRoot() / "tests" / "support" / "codex"; }

// Homes go under the build folder, unless it lies so deep that the sockets
// servers make in a home would come near the 107 bytes a Unix socket's path
// may have (a clone in a deep folder); then under the system temporary
// folder. The app-server's control socket is never reachable when its path
// is only a few bytes short of the limit, so keep a margin.
std::filesystem::path codexHomesRoot() {
  const std::filesystem::path inBuild = binaryDir() / "codex-homes";
  // The longest socket path below the root, with its terminating zero.
  constexpr std::size_t deepestSocket =
      sizeof("/home-XXXXXX/codex/app-server-control/app-server-control.sock");
  constexpr std::size_t socketPathLimit = 100;
  if (inBuild.string().size() + deepestSocket <= socketPathLimit) return inBuild;
  return std::filesystem::temp_directory_path() / "halvix-codex-homes";
}

}  // namespace

std::filesystem::path codexCli() {
  const auto path = sourceRoot() / "tests" / "support" / "node_modules" / ".bin" / "codex";
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? path : std::filesystem::path{};
}

MockModel::MockModel() : peer_({"node", (codexSupportDir() / "mock_model.mjs").string()}) {
  port_ = peer_.greeting().at("port").get<int>();
}

void MockModel::enqueue(const Json& steps) {
  const Json answer = peer_.request(Json{{"enqueue", steps}});
  if (!answer.value("ok", false))
    throw std::runtime_error("mock model refused steps: " + answer.dump());
}

Json MockModel::requests() { return peer_.request(Json{{"requests", true}}).at("requests"); }

int MockModel::pending() { return peer_.request(Json{{"pending", true}}).at("pending").get<int>(); }

void MockModel::release() { peer_.request(Json{{"release", true}}); }

int MockModel::dropPending() { return peer_.request(Json{{"drop", true}}).at("dropped").get<int>(); }

FakeRealtimeService::FakeRealtimeService()
    : peer_({"node", (codexSupportDir() / "fake_realtime_service.mjs").string()}) {
  port_ = peer_.greeting().at("port").get<int>();
}

void FakeRealtimeService::answerWith(const std::string& sdp) {
  peer_.request(Json{{"answerSdp", sdp}});
}

Json FakeRealtimeService::calls() { return peer_.request(Json{{"calls", true}}).at("calls"); }

Json FakeRealtimeService::sideband() {
  return peer_.request(Json{{"sideband", true}}).at("sideband");
}

void FakeRealtimeService::send(const Json& event) { peer_.request(Json{{"send", event}}); }

void FakeRealtimeService::holdOffers() { peer_.request(Json{{"holdOffers", true}}); }

Json FakeRealtimeService::heldOffers() { return peer_.request(Json{{"held", true}}).at("held"); }

void FakeRealtimeService::answer(const std::string& id, const std::string& sdp) {
  peer_.request(Json{{"answer", {{"id", id}, {"sdp", sdp}}}});
}

CodexHome::CodexHome(int modelPort, const CodexHomeOptions& options) {
  std::string command = "node " + shellQuoted((codexSupportDir() / "codex_home.mjs").string()) +
                        " --port " + std::to_string(modelPort) + " --root " +
                        shellQuoted(codexHomesRoot().string()) + " --approval " +
                        shellQuoted(options.approvalPolicy) + " --sandbox " +
                        shellQuoted(options.sandbox);
  if (options.realtimePort) command += " --realtime-port " + std::to_string(*options.realtimePort);
  int status = 0;
  const std::string output = runCommand(command, &status);
  if (status != 0) throw std::runtime_error("could not make a Codex home: " + output);
  const Json paths = Json::parse(output);
  base_ = paths.at("base").get<std::string>();
  home_ = paths.at("home").get<std::string>();
  workspace_ = paths.at("workspace").get<std::string>();
  for (const auto& [key, value] : paths.at("environment").items())
    environment_[key] = value.get<std::string>();
}

CodexHome::~CodexHome() {
  if (std::getenv("HX_KEEP_CODEX_HOMES") != nullptr) return;
  // A server that is still shutting down may write one more file; a second
  // pass takes it too.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    if (!ec) return;
  }
}

void CodexHome::exportEnvironment() const {
  for (const auto& [key, value] : environment_) ::setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace hx::test
