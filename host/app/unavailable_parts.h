#pragma once

// Stand-ins for what the host model is given until the programs' own parts
// exist: remote unlock (no approved device, nothing to revoke), the network
// status view (nothing shown) and the permission guide (the windows' guide
// when they route it here, else the guide's text in the log).

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "host/model/host_locked_use.h"
#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"

namespace hx {

class UnavailableLockedUse final : public HostLockedUse {
 public:
  bool available() const override { return false; }
  const std::map<std::string, Bytes>& approved() const override { return approved_; }
  void revoke(const std::string&) override {}
  bool isProtecting() const override { return false; }
  void relock(bool) override {}
  void connectionClosed(const Uuid&) override {}
  Task<void> lockNow() override {
    throw std::runtime_error("Locked use isn't available on this host.");
    co_return;
  }
  Task<void> handleMessage(LockedUseMessage, std::shared_ptr<SignalWire>, std::string, Launch) override {
    co_return;
  }

 private:
  std::map<std::string, Bytes> approved_;
};

class UnshownNetworkStatus final : public NetworkStatusModel {
 public:
  void update(const std::optional<Url>&, bool, bool) override {}
  void sessionEnded() override {}
};

class RoutedPermissionGuide final : public PermissionGuide {
 public:
  // Called on the model's loop; set and cleared there.
  std::function<void(Page)> route;
  void show(Page page) override;
};

}  // namespace hx
