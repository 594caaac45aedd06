#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/base/bytes.h"

namespace hx {

// What the host model uses of the remote-unlock controller (host/lockeduse's
// LockedUseController, the host side of locked use), which the model keeps
// for its life.
class HostLockedUse {
 public:
  virtual ~HostLockedUse() = default;

  // Set by the model: the controller wants the desktop session stopped; the
  // screen has been locked again.
  std::function<void()> onStopDesktop;
  std::function<void()> onLocked;

  // The devices approved for locked use: identifier to public key.
  virtual const std::map<std::string, Bytes>& approved() const = 0;
  // Drops the device's approval and registration and abandons its unlock.
  virtual void revoke(const std::string& deviceID) = 0;
};

}  // namespace hx
