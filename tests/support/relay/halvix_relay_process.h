#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/trust/relay_device.h"
#include "platform/net/websocket.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx::test {

class RelayDevicePeer;

// HalvixRelay as a child process on 127.0.0.1 (or another address) over TLS
// with a certificate of the test authority, its state in a folder of its
// own, hosts admitted openly unless told otherwise. It can be ended and started again on the
// same port and state, as a relay that restarts or is killed.
class HalvixRelayProcess {
 public:
  struct Options {
    std::string hostAdmission = "open";
    // More arguments of serve ("--config", file).
    std::vector<std::string> arguments;
    // The IPv4 address it listens on and its certificate names: another
    // than the loopback one only inside a test's network namespace, where
    // the relay must be started (NetworkNamespace::call).
    std::string address = "127.0.0.1";
  };

  HalvixRelayProcess() : HalvixRelayProcess(Options{}) {}
  explicit HalvixRelayProcess(Options options);
  ~HalvixRelayProcess();
  HalvixRelayProcess(const HalvixRelayProcess&) = delete;
  HalvixRelayProcess& operator=(const HalvixRelayProcess&) = delete;

  // "https://<address>:<port>".
  const std::string& origin() const { return origin_; }
  int port() const { return port_; }
  std::filesystem::path caFile() const { return certificates_.authority; }
  net::WebSocketOptions socketOptions() const;
  const std::filesystem::path& stateFile() const { return state_; }

  // Ends the relay with `signal` and waits for it (SIGTERM: a clean stop;
  // SIGKILL: no chance to save anything).
  void stop(int signal);
  // Starts it again on the same address, port and state (in the namespace
  // of the calling thread).
  void start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Makes `device` a paired client of the host `hostID` in the relay's
  // state, as a pairing would.
  void registerClient(const RelayDevicePeer& device, const std::string& hostID);
  void registerClient(const RelayDevice& device);
  // The program with these arguments on the relay's state; its standard
  // output, and its exit status in *status.
  std::string command(const std::vector<std::string>& arguments, int* status = nullptr) const;

 private:
  void launch(const std::string& listen);

  TempFolder dir_;
  TestCertificateFiles certificates_;
  Options options_;
  std::filesystem::path state_;
  std::string origin_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The HalvixRelay program of this build.
std::filesystem::path halvixRelayProgram();

}  // namespace hx::test
