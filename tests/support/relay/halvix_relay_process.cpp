#include "tests/support/relay/halvix_relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "services/relay/sqlite_relay_store.h"
#include "tests/support/child_end.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

constexpr int kStartLimitMs = 60000;
constexpr std::string_view kServes = "HalvixRelay serves ";

std::string readLine(int fd, int timeoutMs) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("HalvixRelay did not say where it serves");
    char c;
    if (read(fd, &c, 1) != 1) throw std::runtime_error("HalvixRelay ended before it served");
    line += c;
  }
  return line;
}

}  // namespace

std::filesystem::path halvixRelayProgram() { return HX_HALVIX_RELAY; }

HalvixRelayProcess::HalvixRelayProcess(Options options)
    : certificates_(options.address == "127.0.0.1"
                        ? makeTestCertificates(dir_.path(), TestCertificate::loopback)
                        : makeTestCertificatesFor(dir_.path(), options.address)),
      options_(std::move(options)),
      state_(dir_ / "state" / "relay.sqlite") {
  launch(options_.address + ":0");
}

HalvixRelayProcess::~HalvixRelayProcess() {
  if (pid_ > 0) endChild(pid_, SIGTERM, 5000);
}

void HalvixRelayProcess::launch(const std::string& listen) {
  std::vector<std::string> args{halvixRelayProgram().string(), "serve", "--listen", listen, "--state",
                                state_.string(), "--host-admission", options_.hostAdmission,
                                "--certificate", certificates_.certificate.string(), "--key",
                                certificates_.key.string()};
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  try {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    const std::string line = readLine(out[0], kStartLimitMs);
    if (!line.starts_with(kServes)) throw std::runtime_error("HalvixRelay said " + line);
    origin_ = line.substr(kServes.size(), line.find(' ', kServes.size()) - kServes.size());
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
  } catch (...) {
    close(out[0]);
    if (pid_ > 0) endChild(pid_, SIGKILL, 0);
    pid_ = -1;
    throw;
  }
  close(out[0]);
}

void HalvixRelayProcess::stop(int signal) {
  if (pid_ <= 0) return;
  endChild(pid_, signal, 10000);
  pid_ = -1;
}

void HalvixRelayProcess::start() {
  if (pid_ > 0) return;
  launch(options_.address + ":" + std::to_string(port_));
}

net::WebSocketOptions HalvixRelayProcess::socketOptions() const {
  net::WebSocketOptions options;
  options.trustedCertificates = certificates_.authority;
  return options;
}

void HalvixRelayProcess::registerClient(const RelayDevicePeer& device, const std::string& hostID) {
  RelayDevice record;
  record.id = device.id();
  record.name = device.name();
  record.publicKey = device.publicKey();
  record.hostID = hostID;
  record.role = "client";
  registerClient(record);
}

void HalvixRelayProcess::registerClient(const RelayDevice& device) {
  relay::SqliteRelayStore store(state_);
  store.putClient(device, WallTime::now());
}

std::string HalvixRelayProcess::command(const std::vector<std::string>& arguments, int* status) const {
  std::string line = "'" + halvixRelayProgram().string() + "' --state '" + state_.string() + "'";
  for (const auto& a : arguments) line += " '" + a + "'";
  return runCommand(line + " 2>&1", status);
}

}  // namespace hx::test
