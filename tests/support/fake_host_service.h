#pragma once

// Stand-ins for what the host model is made of: its relay service (with a
// file-transfer host), the locked-use controller, the network status model
// and the permission guide. Each records the calls it gets.

#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "host/model/host_locked_use.h"
#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"
#include "host/relay/host_service.h"

namespace hx::test {

class NullFileTransferHost final : public FileTransferHost {
 public:
  void setIceProvider(IceProvider) override {}
  void attach(const std::string&, std::shared_ptr<RelaySession>) override {}
  void receiveFallbackSignal(const std::string&, const std::string&) override {}
  void peerOffline(const std::string&) override {}
  void removePeer(const std::string&) override {}
  void stop() override {}
};

// A relay service in memory: tests fire its callbacks as the relay would.
// What it was made with and the calls it got stay in a record the test
// owns, readable after the owner dropped the service.
class FakeHostService final : public HostService {
 public:
  struct Record {
    std::string address;
    std::string token;
    std::vector<std::string> calls;
    bool running = false;
    bool alive = true;
    std::vector<RelayICE> ice;
    // What invitationExpiry() answers.
    std::optional<WallTime> invitationExpiry;

    int count(const std::string& call) const {
      int n = 0;
      for (const auto& c : calls) n += c == call ? 1 : 0;
      return n;
    }
  };

  explicit FakeHostService(Record& record) : record_(record) {}
  ~FakeHostService() override { record_.alive = false; }

  void start() override { record_.calls.push_back("start"); }
  void stop() override {
    record_.calls.push_back("stop");
    record_.running = false;
  }
  void invite() override { record_.calls.push_back("invite"); }
  void revoke(const std::string& deviceID) override { record_.calls.push_back("revoke " + deviceID); }
  bool isRunning() const override { return record_.running; }
  std::string registrationDeviceID() const override { return "host-device"; }
  std::vector<RelayICE> ice() const override { return record_.ice; }
  std::optional<WallTime> invitationExpiry() const override { return record_.invitationExpiry; }
  FileTransferHost& files() const override { return files_; }
  void bindChatTransport() override { record_.calls.push_back("bindChatTransport"); }

  // The relay became ready; the connection was lost.
  void ready() {
    record_.running = true;
    if (onReady) onReady();
  }
  void lost() {
    record_.running = false;
    if (onDisconnect) onDisconnect();
  }
  const Record& record() const { return record_; }

 private:
  Record& record_;
  mutable NullFileTransferHost files_;
};

// Records every call; `lockFailure` makes lockNow throw it, and handled
// messages wait in `handled` with their launch callback.
class FakeHostLockedUse final : public HostLockedUse {
 public:
  struct Handled {
    LockedUseMessage message;
    std::shared_ptr<SignalWire> channel;
    std::string hostDeviceID;
    Launch launch;
  };
  std::map<std::string, Bytes> approvals;
  std::vector<std::string> revoked;
  std::vector<std::string> calls;
  std::vector<Handled> handled;
  bool protecting = false;
  bool real = true;
  bool relocking = false;
  bool claimGranted = true;
  std::int64_t marker = 0x5151;
  std::vector<std::uint32_t> guardWindows;
  std::optional<std::string> lockFailure;

  bool available() const override { return real; }
  const std::map<std::string, Bytes>& approved() const override { return approvals; }
  void revoke(const std::string& deviceID) override {
    revoked.push_back(deviceID);
    approvals.erase(deviceID);
  }
  bool isProtecting() const override { return protecting; }
  bool isNotRelocking() const override { return !relocking; }
  bool claimDesktop(const Uuid& channel, const std::string& deviceID) override {
    calls.push_back("claimDesktop " + channel.toString() + " " + deviceID);
    return claimGranted;
  }
  std::int64_t eventMarker() const override { return marker; }
  std::vector<std::uint32_t> excludedWindows() const override { return guardWindows; }
  void noteMediaAlive() override { calls.push_back("noteMediaAlive"); }
  void relock(bool recovery) override { calls.push_back(recovery ? "relock recovery" : "relock"); }
  void connectionClosed(const Uuid& channel) override { calls.push_back("connectionClosed " + channel.toString()); }
  Task<void> lockNow() override {
    calls.push_back("lockNow");
    if (lockFailure) throw std::runtime_error(*lockFailure);
    co_return;
  }
  Task<void> handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> channel,
                           std::string hostDeviceID, Launch launch) override {
    handled.push_back({std::move(message), std::move(channel), std::move(hostDeviceID), std::move(launch)});
    co_return;
  }
};

// A signal channel in memory: what the host sends is kept in `sent`;
// `deliver` hands a message to the channel's owner as the device would.
class FakeDesktopSignal final : public DesktopSignal {
 public:
  explicit FakeDesktopSignal(DeviceIdentity device) : DesktopSignal(std::move(device)) {}

  bool isOpen() const override { return !closed(); }
  void send(const SignalMessage& message) override {
    if (isOpen()) sent.push_back(message);
  }
  void deliver(const SignalMessage& message) {
    if (!closed() && onMessage) {
      const auto handler = onMessage;
      handler(message);
    }
  }

  std::vector<SignalMessage> sent;
};

class FakeNetworkStatusModel final : public NetworkStatusModel {
 public:
  std::vector<std::string> calls;

  void update(const std::optional<Url>& service, bool active, bool foreground) override {
    calls.push_back("update " + (service ? service->text : std::string("none")) + (active ? " active" : "") +
                    (foreground ? " foreground" : ""));
  }
  void sessionEnded() override { calls.push_back("sessionEnded"); }
  void sessionStarted(const Uuid& logicalID, const std::optional<Url>& service) override {
    calls.push_back("sessionStarted " + logicalID.toString() + " " + (service ? service->text : std::string("none")));
  }
  void resetTraffic() override { calls.push_back("resetTraffic"); }
  void recordStatistics(const SessionStatistics& statistics, const std::optional<TrafficCounter>& signal) override {
    calls.push_back("recordStatistics" + (signal ? " " + signal->id : std::string()));
    recorded.push_back({statistics, signal});
  }
  std::vector<std::pair<SessionStatistics, std::optional<TrafficCounter>>> recorded;
  void refreshTailscale() override { calls.push_back("refreshTailscale"); }
  const NetworkStatusSnapshot& snapshot() const override { return snapshot_; }
  std::shared_ptr<void> observe(Observer) override { return std::make_shared<int>(0); }

 private:
  NetworkStatusSnapshot snapshot_;
};

class FakePermissionGuide final : public PermissionGuide {
 public:
  std::vector<Page> shown;
  void show(Page page) override { shown.push_back(page); }
};

}  // namespace hx::test
