#pragma once

// Stand-ins for what the host model is made of: its relay service (with a
// file-transfer host), the locked-use controller, the network status model
// and the permission guide. Each records the calls it gets.

#include <map>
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

class FakeHostLockedUse final : public HostLockedUse {
 public:
  std::map<std::string, Bytes> approvals;
  std::vector<std::string> revoked;

  const std::map<std::string, Bytes>& approved() const override { return approvals; }
  void revoke(const std::string& deviceID) override {
    revoked.push_back(deviceID);
    approvals.erase(deviceID);
  }
};

class FakeNetworkStatusModel final : public NetworkStatusModel {
 public:
  std::vector<std::string> calls;

  void update(const std::optional<Url>& service, bool active, bool foreground) override {
    calls.push_back("update " + (service ? service->text : std::string("none")) + (active ? " active" : "") +
                    (foreground ? " foreground" : ""));
  }
  void sessionEnded() override { calls.push_back("sessionEnded"); }
};

class FakePermissionGuide final : public PermissionGuide {
 public:
  std::vector<Page> shown;
  void show(Page page) override { shown.push_back(page); }
};

}  // namespace hx::test
