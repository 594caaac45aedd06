#include "host/app/controller_locked_use.h"

#include <utility>

#include "core/protocol/connection_fault.h"
#include "platform/lockeduse/locked_use_system.h"

namespace hx {

ControllerLockedUse::ControllerLockedUse(EventLoop& loop, LockedUseController::Environment environment)
    : controller_(std::make_unique<LockedUseController>(loop, std::move(environment))) {
  // The model sets its closures after construction; they are read when the
  // controller calls, not copied now.
  controller_->onStopDesktop = [this] {
    if (onStopDesktop) onStopDesktop();
  };
  controller_->onLocked = [this] {
    if (onLocked) onLocked();
  };
}

Task<void> ControllerLockedUse::lockNow() {
  PrivacyGuardSession* const session = controller_->guardSession();
  if (session == nullptr) {
    controller_->relock(false);
    throw ConnectionFault::unavailable(std::string(lockeduse::LockedUseSystem::lockUnavailableText));
  }
  co_await session->lockNow();
}

Task<void> ControllerLockedUse::handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> channel,
                                              std::string hostDeviceID, Launch launch) {
  return controller_->handleMessage(std::move(message), std::move(channel), std::move(hostDeviceID),
                                    std::move(launch));
}

}  // namespace hx
