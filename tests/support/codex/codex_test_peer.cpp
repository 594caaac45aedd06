#include "tests/support/codex/codex_test_peer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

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

// Whether `pid` still runs (a zombie child is reaped, and counts as ended).
bool stillRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
    ::waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  return true;
}

// A host started on a home has its shim start the shared app-server there,
// and leaves it running when it quits (the Codex tool and desktop app share
// it); the test that made the home ends it with the home. The record names
// the server's process, which leads a session of its own (the tool's wrapper
// and the tool itself); it is ended only while its command line still names
// this home's socket, so a reused process id is never signalled.
void endSharedServer(const std::filesystem::path& home) {
  std::ifstream record(home / "halvix-shared-app-server.json");
  if (!record) return;
  const std::string text{std::istreambuf_iterator<char>(record), {}};
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(Json::parse(text).at("pid").get<std::int64_t>());
  } catch (const std::exception&) {
    return;
  }
  if (pid <= 1) return;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string command{std::istreambuf_iterator<char>(cmdline), {}};
  if (command.find((home / "halvix-shared-app-server.sock").string()) == std::string::npos) return;
  const bool leadsItsGroup = ::getpgid(pid) == pid;
  const auto signal = [&](int number) { leadsItsGroup ? ::kill(-pid, number) : ::kill(pid, number); };
  signal(SIGTERM);
  for (int wait = 0; wait < 100 && stillRunning(pid); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!stillRunning(pid)) return;
  signal(SIGKILL);
  for (int wait = 0; wait < 40 && stillRunning(pid); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
  endSharedServer(home_);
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
