#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/lockeduse/locked_use_controller.h"
#include "host/model/host_locked_use.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// The host model's remote unlock, carried out by the real controller: the
// model's calls go to it, and its requests to stop the desktop session and
// its word that the computer is locked again come back to the model. Lives
// on the model loop.
class ControllerLockedUse final : public HostLockedUse {
 public:
  ControllerLockedUse(EventLoop& loop, LockedUseController::Environment environment);

  bool available() const override { return true; }
  const std::map<std::string, Bytes>& approved() const override { return controller_->published().approved; }
  void revoke(const std::string& deviceID) override { controller_->revoke(deviceID); }
  bool isProtecting() const override { return controller_->isProtecting(); }
  void relock(bool recovery) override { controller_->relock(recovery); }
  void connectionClosed(const Uuid& channel) override { controller_->connectionClosed(channel); }
  // Abandons any unlock, locks and waits for the screen to show it; without
  // a guard session (none was configured) the lock cannot be confirmed.
  Task<void> lockNow() override;
  Task<void> handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> channel, std::string hostDeviceID,
                           Launch launch) override;

  LockedUseController& controller() { return *controller_; }

 private:
  std::unique_ptr<LockedUseController> controller_;
};

}  // namespace hx
