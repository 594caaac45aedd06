#pragma once

// A simulated device's digitizer service on a Unix-domain socket, and a
// runtime that leads to it: the test sees every message the digitizer sends,
// as the service receives it.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "host/simulator/simulator_runtime.h"

namespace hx::test {

class FakeDigitizerService {
 public:
  // How the service answers a barrier message (the probe).
  enum class Answer { dictionary, error, none, hangUp };

  FakeDigitizerService(std::filesystem::path socket, Answer answer);
  ~FakeDigitizerService();

  const std::filesystem::path& socket() const { return socket_; }
  // Every message so far, in order, over all connections.
  std::vector<Json> received() const;
  std::size_t count() const;
  // Whether the latest connection has ended (either side closed it).
  bool ended() const { return ended_; }
  // The service goes away.
  void hangUp();

 private:
  void serve();
  void answer(int connection);

  std::filesystem::path socket_;
  Answer answer_;
  UniqueFd listener_;
  UniqueFd stop_[2];
  std::atomic<int> connection_{-1};
  mutable std::mutex mutex_;
  std::vector<Json> received_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The legacy HID client: notes every message; fails or throws on request.
class FakeLegacyClient : public LegacyHidClient {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<LegacyHidMessage> sent;
    bool fail = false;
    bool throwOnSend = false;
  };
  explicit FakeLegacyClient(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void send(const LegacyHidMessage& message, std::function<void(bool failed)> done) override;

 private:
  std::shared_ptr<Log> log_;
};

class FakeSimulatorDevice : public SimulatorDevice {
 public:
  std::optional<std::string> service;             // the socket of the digitizer feature
  std::shared_ptr<FakeLegacyClient::Log> legacy;  // no legacy client when null
  std::vector<std::string> askedFeatures;
  std::vector<std::string> legacyFolders;

  std::optional<std::string> serviceSocket(std::string_view feature) override;
  std::unique_ptr<LegacyHidClient> legacyClient(const std::string& developerDirectory) override;
};

class FakeSimulatorRuntime : public SimulatorRuntime {
 public:
  std::optional<std::string> bundleVersion = "1155.4";
  std::map<Uuid, std::shared_ptr<FakeSimulatorDevice>> devices;
  std::vector<std::string> askedFolders;
  bool throws = false;

  std::optional<std::string> version() override { return bundleVersion; }
  std::shared_ptr<SimulatorDevice> device(const std::string& developerDirectory,
                                          const Uuid& id) override;
};

}  // namespace hx::test
