#pragma once

// Stand-ins for what the host model is given until the programs' own parts
// exist: remote unlock (no approved device, nothing to revoke) and the
// permission guide (a log line).

#include <map>
#include <stdexcept>
#include <string>

#include "host/model/host_locked_use.h"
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

class LoggedPermissionGuide final : public PermissionGuide {
 public:
  void show(Page page) override;
};

}  // namespace hx
